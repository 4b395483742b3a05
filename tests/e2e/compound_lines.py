"""Bash lines of one long command followed by many session commands that
each run only after it: behind `&&` or `||` in a pipeline, or in a group
behind `&&` or `|`. The hook's advice names the long command in the
conditions of every one of them. The end-to-end hook tests and the
hook_compound benchmark row both use them."""

SESSION_COMMAND = "korvel sync"
# The text around the long command, the separator of the session commands,
# and what ends the line.
SHAPES = {
    "and-pipeline": ("{} && ", " | ", ""),
    "or-pipeline": ("{} || ", " | ", ""),
    "and-braces": ("{} && {{ ", "; ", "; }"),
    "and-parentheses": ("{} && ( ", "; ", " )"),
    "pipe-braces": ("{} | {{ ", "; ", "; }"),
}


def behind_long_command(shape, size):
    """A line of about size bytes, half a long `echo` command and half
    session commands behind it as the shape says; (line, number of session
    commands)."""
    head, separator, end = SHAPES[shape]
    head = head.format("echo " + " ".join(["abcdefghijklmno"] * (size // 32)))
    count = (size - len(head)) // len(SESSION_COMMAND + separator)
    return head + separator.join([SESSION_COMMAND] * count) + end, count


def written_as(shape):
    """The shape as a person would write it: "echo … && korvel sync | …"."""
    head, separator, end = SHAPES[shape]
    return head.format("echo …") + SESSION_COMMAND + separator + "…" + end


PLAIN_NAME = "`korvel sync`"
NON_PLAIN = "korvel sync ~"  # `~` expands, so the hook cannot name its arguments
NON_PLAIN_NAME = "`korvel sync …` with plain arguments only (no quotes, variables or substitutions)"
LEVELS = 64  # the deepest nesting the hook's line reader takes


def command_of(width, n):
    """A distinct plain command of exactly width characters."""
    stem = "make t%d " % n
    return stem + "x" * (width - len(stem))


# Lines of many session commands under nested or repeated conditions:
# (levels, what opens level n, what closes it, what stands before the
# session commands, the session command, what separates them). Between them
# they cover nesting of `{ }`, `( )` and `$( )` to the reader's limit,
# levels behind `&&`, `||` and `|`, lists with `;`, `&&` and `||`, short
# and long commands, and plain and non-plain session commands.
NESTED = {
    # A and B distinct 64-character commands at each level.
    "and-pipe-braces": (LEVELS, lambda n: "%s && %s | { " % (command_of(64, 2 * n), command_of(64, 2 * n + 1)),
                        lambda n: "; }", "", SESSION_COMMAND, "; "),
    # One short condition a level.
    "and-braces-short": (LEVELS, lambda n: "%s && { " % command_of(10, n), lambda n: "; }", "", SESSION_COMMAND,
                         "; "),
    "or-parentheses-long": (LEVELS, lambda n: "%s || ( " % command_of(80, n), lambda n: " )", "", NON_PLAIN,
                            " && "),
    # Substitutions inside groups: the reader scans ahead from each `$(`
    # over the rest of the line, so 64 of them would spend its whole budget
    # on a long line.
    "or-braces-pipe-substitutions": (LEVELS, lambda n: ("%s || { " if n < 32 else "echo $(%s | ") % command_of(10, n),
                                     lambda n: "; }" if n < 32 else " )", "", SESSION_COMMAND, " || "),
    # Conditions that alternate from one session command to the next.
    "alternating": (8, lambda n: "%s && { " % command_of(10, n), lambda n: "; }", "",
                    SESSION_COMMAND + "; make x && " + SESSION_COMMAND, "; "),
    # After a command that is not a session command, so none is established.
    "flat-non-plain": (0, None, None, "x ~; ", NON_PLAIN, "|"),
    "flat-and": (0, None, None, "", "make && " + NON_PLAIN, "; "),
}


def nested_line(shape, size):
    """A line of about size bytes of the shape; (line, number of session
    commands, how the advice names one)."""
    levels, opens, closes, lead, command, separator = NESTED[shape]
    head = lead + "".join(opens(n) for n in range(levels))
    tail = "".join(closes(n) for n in reversed(range(levels)))
    count = max(1, (size - len(head) - len(tail)) // len(command + separator))
    name = NON_PLAIN_NAME if NON_PLAIN in command else PLAIN_NAME
    return head + separator.join([command] * count) + tail, count * command.count(SESSION_COMMAND), name


# Lines of blocks, each one session command under the reader's 64 levels of
# conditions on a command the advice cannot quote (`~`), no two blocks in a
# row alike: the most grouped advice a byte of line that a search over such
# shapes found. (what opens the levels of block k, what joins the blocks)
DENSE = {
    # Two conditions a level, the first of every other block behind `||`.
    "dense-and-pipe": (lambda k: ("~&&~|(" if k % 2 == 0 else "~||~|(") + "~&&~|(" * (LEVELS - 1), ";"),
    "dense-or-pipe-newlines": (lambda k: "~||~|(" * (LEVELS - 1) + ("~|(" if k % 2 == 0 else "~&&~|("), "\n"),
    "dense-pipe": (lambda k: "~|(" * LEVELS, ";"),
}


def dense_line(shape, size):
    """A line of at most size bytes of the shape; (line, number of session
    commands, how the advice names one)."""
    opens, join = DENSE[shape]
    blocks, length = [], 0
    while True:
        block = opens(len(blocks)) + NON_PLAIN + ")" * LEVELS
        if length + len(join) + len(block) > size:
            break
        blocks.append(block)
        length += len(join) + len(block)
    return join.join(blocks), len(blocks), NON_PLAIN_NAME
