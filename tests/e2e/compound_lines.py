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
