/*
 * Parses a command line against a tree of Command descriptions into nested Matches, renders help
 * and error text, and converts option values from text. Parser::run reads argv once, left to
 * right, keeping one Level per command entered. Options go to the current command or to the root's
 * global arguments, positionals are filled in declaration order, and a plain word descends into a
 * subcommand. After the last token, finish_level checks each level for conflicts, requirements and
 * defaults. Any failure becomes an Exit holding an exit code and the text to print. Callers then
 * pull typed values out with take or take_flag, which abort on an id the command does not define.
 */
#include "cli/argparse.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace korvel::args {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Every piece of raw argv text echoed inside an error message goes through utf8::sanitize first.
std::string shown(std::string_view raw) { return utf8::sanitize(raw); }

// A lone "-" is not dash-prefixed, so it reaches the positional and option-value paths like a
// plain word; "--" does count as dash-prefixed.
bool starts_with_dash(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

// How an argument is named in messages: "<NAME>", "--json", "--user <USER>".
std::string display(const Arg& a) {
  if (a.positional()) return "<" + std::string(a.value_name) + ">";
  std::string s = "--" + std::string(a.long_name);
  if (a.kind == Kind::Flag) return s;
  if (a.value_optional) return s + " [<" + std::string(a.value_name) + ">]";
  return s + " <" + std::string(a.value_name) + ">";
}

std::string join(std::span<const std::string_view> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

const Command* find_sub(const Command& c, std::string_view name) {
  for (const auto& s : c.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

// The subcommand a command line names below the root: its first word that
// is neither an option nor the value of a root option, read as the parser
// reads them. It decides a refusal met before the parser reaches it.
const Command* named_subcommand(const Command& root, std::span<const std::string> argv) {
  // Skips the value of a root option by the same rule take_option uses. Example: ["--user", "bob",
  // "push"] skips "bob" and returns push.
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string_view tok = argv[i];
    // Everything after "--" is positional, so no subcommand can follow it.
    if (tok == "--") return nullptr;
    if (!starts_with_dash(tok)) return find_sub(root, tok);
    // A "--name=value" token carries its own value, so the next token is not skipped.
    if (tok.find('=') != std::string_view::npos) continue;
    const bool is_long = tok.starts_with("--");
    for (const auto& a : root.args) {
      const bool named = is_long ? a.long_name == tok.substr(2) : tok.size() == 2 && a.short_name == tok[1];
      if (named && a.kind != Kind::Flag && i + 1 < argv.size() && !starts_with_dash(argv[i + 1])) ++i;
    }
  }
  return nullptr;
}

// The commands along `path`, starting at the root; null when a name is unknown.
std::vector<const Command*> walk(const Command& root, std::span<const std::string_view> path) {
  // An empty chain tells render_help to return "" and render_error to leave out the usage line.
  std::vector<const Command*> chain{&root};
  for (auto name : path) {
    const Command* next = find_sub(*chain.back(), name);
    if (!next) return {};
    chain.push_back(next);
  }
  return chain;
}

// An argument waived by another one (required_unless) is shown as optional in the usage line.
bool always_required(const Arg& a) { return a.required && a.required_unless.empty(); }

bool has_optional_options(const Command& c) {
  for (const auto& a : c.args)
    if (!a.positional() && !a.hidden && !always_required(a)) return true;
  return false;
}

// Optional options as "[OPTIONS]", then the required ones, then positionals.
std::string usage_line(const Command& c, std::span<const std::string_view> path, std::string_view program) {
  std::string u = std::string(program);
  for (auto p : path) u += " " + std::string(p);
  if (has_optional_options(c)) u += " [OPTIONS]";
  for (const auto& a : c.args)
    if (!a.positional() && !a.hidden && always_required(a)) u += " " + display(a);
  for (const auto& a : c.args) {
    if (!a.positional() || a.hidden) continue;
    if (always_required(a))
      u += " <" + std::string(a.value_name) + ">";
    else
      u += " [" + std::string(a.value_name) + "]";
  }
  if (!c.subcommands.empty()) u += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

std::string help_body(const Arg& a) {
  std::string h(a.help);
  auto add = [&h](const std::string& s) {
    if (!h.empty()) h += ' ';
    h += s;
  };
  if (a.default_value) add("[default: " + std::string(*a.default_value) + "]");
  if (a.kind == Kind::Choice) add("[possible values: " + join(a.choices, ", ") + "]");
  if (a.kind == Kind::Mode) add("[possible values: " + join(reset_mode_names(), ", ") + "]");
  return h;
}

struct Row {
  std::string left;
  std::string right;
};

// width is the widest left cell across every section, so right cells line up two spaces past it;
// this needs width >= r.left.size(), which render_help's maximum guarantees.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows, size_t width) {
  if (rows.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& r : rows) {
    out += "  " + r.left;
    if (!r.right.empty()) {
      out.append(width - r.left.size() + 2, ' ');
      out += r.right;
    }
    out += "\n";
  }
}

struct Failure {
  std::string message;
};

class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> argv, std::string_view program)
      : root_(root), argv_(argv), program_(program) {}

  std::expected<Matches, Exit> run();

 private:
  // m points at the root's result_ or at a heap-allocated sub Matches, so it stays valid while
  // levels_ grows.
  struct Level {
    const Command* cmd;
    Matches* m;
    size_t next_positional = 0;
    // Counted before each token is handled; values consumed by take_option's ++i are not counted,
    // and a new level starts at 0, so its own name is excluded.
    size_t tokens_after = 0;  // tokens seen after this command's name
  };

  // A refusal meant for a quiet_refusal subcommand exits 0 with no text, even when the error is
  // met before that subcommand's name is reached.
  Exit error(std::string_view message) const {
    const Command* named = named_subcommand(root_, argv_);
    if (named && named->quiet_refusal) return {0, {}};
    return {2, render_error(root_, path_, program_, message)};
  }
  Exit help_exit(std::span<const std::string_view> path) const {
    return {0, render_help(root_, path, program_)};
  }

  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  const Arg* pending_positional() const;
  std::optional<Exit> store(const Arg& a, std::string_view raw, Matches& m);
  std::optional<Exit> take_option(const Arg& a, std::optional<std::string_view> inline_value, size_t& i);
  std::optional<Exit> take_positional(std::string_view tok);
  Exit help_command(size_t i);
  std::optional<Exit> finish_level(const Level& lv);

  const Command& root_;
  std::span<const std::string> argv_;
  std::string_view program_;
  Matches result_;
  std::vector<Level> levels_;
  std::vector<std::string_view> path_;  // subcommand names below the root
};

// The current command's options are searched before the root's global ones, so a local option
// shadows a global of the same name.
const Arg* Parser::find_long(std::string_view name) const {
  for (const auto& a : levels_.back().cmd->args)
    if (!a.positional() && a.long_name == name) return &a;
  for (const auto& a : root_.args)
    if (a.global && a.long_name == name) return &a;
  return nullptr;
}

const Arg* Parser::find_short(char c) const {
  for (const auto& a : levels_.back().cmd->args)
    if (a.short_name == c) return &a;
  for (const auto& a : root_.args)
    if (a.global && a.short_name == c) return &a;
  return nullptr;
}

// Returns the next_positional-th positional in declaration order, or null once all are filled.
const Arg* Parser::pending_positional() const {
  const Level& lv = levels_.back();
  size_t n = 0;
  for (const auto& a : lv.cmd->args) {
    if (!a.positional()) continue;
    if (n++ == lv.next_positional) return &a;
  }
  return nullptr;
}

std::optional<Exit> Parser::store(const Arg& a, std::string_view raw, Matches& m) {
  // Repeats are refused for flags too, so "-v -v" is an error.
  if (m.values.contains(a.id))
    return error("the argument '" + display(a) + "' cannot be used multiple times");
  auto invalid = [&](const std::string& reason) {
    return error("invalid value '" + shown(raw) + "' for '" + display(a) + "': " + reason);
  };
  Value v;
  switch (a.kind) {
    case Kind::Flag:
      v = true;
      break;
    case Kind::Text:
      if (!utf8::valid(raw)) return error("invalid UTF-8 was detected in the value of '" + display(a) + "'");
      v = std::string(raw);
      break;
    case Kind::Path:
      // This also refuses the "" that take_option stores for an absent optional value.
      if (raw.empty()) return error("a value is required for '" + display(a) + "' but none was supplied");
      v = std::filesystem::path(std::string(raw));
      break;
    case Kind::Choice: {
      bool ok = false;
      // The match is exact and case-sensitive.
      for (auto c : a.choices) ok = ok || c == raw;
      if (!ok)
        return error("invalid value '" + shown(raw) + "' for '" + display(a) +
                     "'\n  [possible values: " + join(a.choices, ", ") + "]");
      v = std::string(raw);
      break;
    }
    case Kind::Mode: {
      auto mode = parse_reset_mode(raw);
      if (!mode)
        return error("invalid value '" + shown(raw) + "' for '" + display(a) +
                     "'\n  [possible values: " + join(reset_mode_names(), ", ") + "]");
      v = *mode;
      break;
    }
    case Kind::U64: {
      auto n = parse_u64(raw);
      if (!n) return invalid(n.error());
      v = *n;
      break;
    }
    case Kind::I32: {
      auto n = parse_i32(raw);
      if (!n) return invalid(n.error());
      v = *n;
      break;
    }
    case Kind::F64: {
      auto n = parse_f64(raw);
      if (!n) return invalid(n.error());
      v = *n;
      break;
    }
  }
  m.values.emplace(std::string(a.id), std::move(v));
  return std::nullopt;
}

std::optional<Exit> Parser::take_option(const Arg& a, std::optional<std::string_view> inline_value,
                                        size_t& i) {
  // Global options always land in the root's Matches, whatever level is current.
  Matches& m = a.global ? result_ : *levels_.back().m;
  if (a.kind == Kind::Flag) {
    if (inline_value)
      return error("unexpected value '" + shown(*inline_value) + "' for '" + display(a) +
                   "' found; no more were expected");
    return store(a, {}, m);
  }
  if (inline_value) return store(a, *inline_value, m);
  // A following dash-prefixed token is never taken as a value. Example: "--depth -5" is an error
  // unless the option's value is optional, while "--depth=-5" works.
  bool next_is_value = i + 1 < argv_.size() && !starts_with_dash(argv_[i + 1]);
  if (next_is_value) return store(a, argv_[++i], m);
  // An optional value given no text is stored as "".
  if (a.value_optional) return store(a, "", m);
  return error("a value is required for '" + display(a) + "' but none was supplied");
}

std::optional<Exit> Parser::take_positional(std::string_view tok) {
  const Arg* a = pending_positional();
  if (!a) return error("unexpected argument '" + shown(tok) + "' found");
  levels_.back().next_positional++;
  return store(*a, tok, *levels_.back().m);
}

// `help [COMMAND]...`: the help of the named command below the current one.
Exit Parser::help_command(size_t i) {
  // The search starts below the current command, and every later token, options included, must
  // name a subcommand of the one before. Example: "prog help push" gives push's help.
  std::vector<std::string_view> target = path_;
  const Command* c = levels_.back().cmd;
  for (++i; i < argv_.size(); ++i) {
    const Command* next = find_sub(*c, argv_[i]);
    if (!next) return error("unrecognized subcommand '" + shown(argv_[i]) + "'");
    c = next;
    target.push_back(next->name);
  }
  return help_exit(target);
}

// Conflicts and requirements are checked before defaults are filled, so a defaulted argument never
// trips them.
std::optional<Exit> Parser::finish_level(const Level& lv) {
  const Command& c = *lv.cmd;
  Matches& m = *lv.m;
  // An empty id never counts as present, so an empty conflicts_with or required_unless has no
  // effect.
  auto present = [&](std::string_view id) { return !id.empty() && m.values.contains(id); };
  for (const auto& a : c.args) {
    if (!present(a.id)) continue;
    if (present(a.conflicts_with)) {
      const Arg* other = nullptr;
      for (const auto& b : c.args)
        if (b.id == a.conflicts_with) other = &b;
      return error("the argument '" + display(a) + "' cannot be used with '" + display(*other) + "'");
    }
    if (!a.requires_id.empty() && !present(a.requires_id)) {
      const Arg* other = nullptr;
      for (const auto& b : c.args)
        if (b.id == a.requires_id) other = &b;
      return error("the argument '" + display(a) + "' requires '" + display(*other) + "'");
    }
  }
  std::string missing;
  for (const auto& a : c.args) {
    if (!a.required || present(a.id) || present(a.required_unless)) continue;
    missing += "\n  " + display(a);
  }
  if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
  for (const auto& a : c.args) {
    if (!a.default_value || present(a.id)) continue;
    // Defaults go through store, so they are parsed and checked like typed input.
    if (auto e = store(a, *a.default_value, m)) return e;
  }
  return std::nullopt;
}

std::expected<Matches, Exit> Parser::run() {
  result_.command = &root_;
  levels_.push_back({&root_, &result_});
  bool escaped = false;
  for (size_t i = 0; i < argv_.size(); ++i) {
    std::string_view tok = argv_[i];
    // Every open level counts the token, including the root, which counts all of them.
    for (auto& lv : levels_) lv.tokens_after++;
    const Command& cur = *levels_.back().cmd;
    const bool is_root = levels_.size() == 1;

    // Only the first "--" escapes; any later "--" is passed on as a positional.
    if (!escaped && tok == "--") {
      escaped = true;
      continue;
    }
    if (!escaped && tok.size() > 2 && tok.starts_with("--")) {
      std::string_view name = tok.substr(2);
      std::optional<std::string_view> inline_value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (const Arg* a = find_long(name)) {
        if (auto e = take_option(*a, inline_value, i)) return std::unexpected(*e);
        continue;
      }
      // help and version are matched only after find_long fails, so a command may define its own
      // option of either name; --version works only at the root and only when a version is set.
      if (!inline_value && name == "help") return std::unexpected(help_exit(path_));
      if (!inline_value && name == "version" && is_root && !cur.version.empty())
        return std::unexpected(Exit{0, std::string(root_.name) + " " + std::string(root_.version) + "\n"});
      // An unknown dash token can still be a positional value when the next positional allows
      // hyphens, such as a negative number.
      const Arg* p = pending_positional();
      if (p && p->allow_hyphen) {
        if (auto e = take_positional(tok)) return std::unexpected(*e);
        continue;
      }
      return std::unexpected(error("unexpected argument '" + shown(tok) + "' found"));
    }
    // There is no clustering: after the letter, the rest is the inline value. "-ufoo" and "-u=foo"
    // both give "foo", and "-vx" with a flag v is an error.
    if (!escaped && starts_with_dash(tok) && !tok.starts_with("--")) {
      char c = tok[1];
      std::string_view rest = tok.substr(2);
      if (const Arg* a = find_short(c)) {
        std::optional<std::string_view> inline_value;
        if (!rest.empty()) inline_value = rest.starts_with('=') ? rest.substr(1) : rest;
        if (auto e = take_option(*a, inline_value, i)) return std::unexpected(*e);
        continue;
      }
      if (rest.empty() && c == 'h') return std::unexpected(help_exit(path_));
      if (rest.empty() && c == 'V' && is_root && !cur.version.empty())
        return std::unexpected(Exit{0, std::string(root_.name) + " " + std::string(root_.version) + "\n"});
      const Arg* p = pending_positional();
      if (p && p->allow_hyphen) {
        if (auto e = take_positional(tok)) return std::unexpected(*e);
        continue;
      }
      return std::unexpected(error("unexpected argument '" + shown(tok) + "' found"));
    }
    // Once a command has subcommands, every plain word is read as a subcommand name, so its own
    // positionals are never filled.
    if (!escaped && !cur.subcommands.empty()) {
      // "help" is checked before find_sub, so a subcommand named help cannot be reached.
      if (tok == "help") return std::unexpected(help_command(i));
      const Command* sub = find_sub(cur, tok);
      if (!sub) return std::unexpected(error("unrecognized subcommand '" + shown(tok) + "'"));
      Matches* parent = levels_.back().m;
      parent->sub_name = std::string(sub->name);
      parent->sub = std::make_unique<Matches>();
      parent->sub->command = sub;
      path_.push_back(sub->name);
      levels_.push_back({sub, parent->sub.get()});
      continue;
    }
    if (auto e = take_positional(tok)) return std::unexpected(*e);
  }

  const Level& last = levels_.back();
  if (last.cmd->subcommand_required && !last.m->sub) {
    // Nothing typed after the command name prints its help, but with exit code 2.
    if (last.tokens_after == 0) return std::unexpected(Exit{2, render_help(root_, path_, program_)});
    std::string name = std::string(program_);
    for (auto p : path_) name += " " + std::string(p);
    return std::unexpected(error("'" + name + "' requires a subcommand but one was not provided"));
  }
  // Levels are finished root first, so an error at the root is reported before one below it.
  for (const auto& lv : levels_)
    if (auto e = finish_level(lv)) return std::unexpected(*e);
  return std::move(result_);
}

// Reached only through a program error in a caller, never through user input, so it aborts instead
// of returning.
[[noreturn]] void internal_error(std::string_view id, const char* what) {
  std::fprintf(stderr, "korvel: internal error: argument '%.*s' %s\n", static_cast<int>(id.size()), id.data(),
               what);
  std::abort();
}

// A misspelt id must not read as an absent option.
bool defines(const Matches& m, std::string_view id) {
  if (!m.command) return false;
  for (const auto& a : m.command->args)
    if (a.id == id) return true;
  return false;
}

}  // namespace

std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> argv,
                                   std::string_view program) {
  return Parser(root, argv, program).run();
}

std::string render_help(const Command& root, std::span<const std::string_view> path,
                        std::string_view program) {
  auto chain = walk(root, path);
  if (chain.empty()) return {};
  const Command& c = *chain.back();
  const bool is_root = chain.size() == 1;

  std::vector<Row> commands, positionals, options;
  for (const auto& s : c.subcommands)
    if (!s.hidden) commands.push_back({std::string(s.name), std::string(s.about)});
  if (!c.subcommands.empty()) commands.push_back({"help", std::string(kHelpAbout)});
  for (const auto& a : c.args) {
    if (a.hidden) continue;
    if (a.positional()) {
      positionals.push_back({display(a), help_body(a)});
      continue;
    }
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
    left += display(a);
    options.push_back({left, help_body(a)});
  }
  options.push_back({"-h, --help", "Print help"});
  if (is_root && !c.version.empty()) options.push_back({"-V, --version", "Print version"});

  size_t width = 0;
  for (const auto* rows : {&commands, &positionals, &options})
    for (const auto& r : *rows) width = std::max(width, r.left.size());

  std::string out;
  if (!c.about.empty()) out += std::string(c.about) + "\n\n";
  out += "Usage: " + usage_line(c, path, program) + "\n";
  append_section(out, "Commands", commands, width);
  append_section(out, "Arguments", positionals, width);
  append_section(out, "Options", options, width);
  if (!c.after_help.empty()) out += "\n" + std::string(c.after_help) + "\n";
  return out;
}

std::string render_error(const Command& root, std::span<const std::string_view> path,
                         std::string_view program, std::string_view message) {
  std::string out = "error: " + std::string(message) + "\n";
  auto chain = walk(root, path);
  if (!chain.empty()) {
    out += "\nUsage: " + usage_line(*chain.back(), path, program) + "\n";
    out += "\nFor more information, try '--help'.\n";
  }
  return out;
}

template <ValueType T>
std::optional<T> take(Matches& m, std::string_view id) {
  // The value is moved out and erased, so a second take of the same id returns nullopt; an
  // undefined id or a value of another type aborts.
  if (!defines(m, id)) internal_error(id, "is not defined for this command");
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  T* v = std::get_if<T>(&it->second);
  if (!v) internal_error(id, "holds a value of another type");
  std::optional<T> out(std::move(*v));
  m.values.erase(it);
  return out;
}
// One instance for each type a value comes in.
template std::optional<std::string> take(Matches&, std::string_view);
template std::optional<std::filesystem::path> take(Matches&, std::string_view);
template std::optional<bool> take(Matches&, std::string_view);
template std::optional<std::uint64_t> take(Matches&, std::string_view);
template std::optional<std::int32_t> take(Matches&, std::string_view);
template std::optional<double> take(Matches&, std::string_view);
template std::optional<ResetMode> take(Matches&, std::string_view);

// An absent flag reads as false.
bool take_flag(Matches& m, std::string_view id) { return take<bool>(m, id).value_or(false); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, no sign; the value or an integer-conversion reason.
std::expected<std::uint64_t, std::string> digits_u64(std::string_view s) {
  if (s.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected("invalid digit found in string");
    auto d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One leading '+' is allowed, so "+7" gives 7, while "+" gives "invalid digit" and "-7" is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  return digits_u64(text);
}

std::expected<std::int32_t, std::string> parse_i32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto mag = digits_u64(digits);
  constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  // The magnitude is first held to int64 range, one wider when negative. Example:
  // "9223372036854775808" is too large, and "-9223372036854775808" passes this step.
  if (mag && *mag > kI64Max + (negative ? 1 : 0))
    mag = std::unexpected(negative ? "number too small to fit in target type"
                                   : "number too large to fit in target type");
  if (!mag) return std::unexpected(mag.error());
  // 0 - *mag wraps in unsigned arithmetic to the two's-complement pattern, so a magnitude of 2^63
  // becomes the int64 minimum.
  std::int64_t v = negative ? static_cast<std::int64_t>(0 - *mag) : static_cast<std::int64_t>(*mag);
  // Example: "-2147483649" passes the int64 step but fails here, and the message quotes the
  // original text.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(std::string(text) + " is not in -2147483648..=2147483647");
  return static_cast<std::int32_t>(v);
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  const std::string_view bad = "invalid float literal";
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Both "" and a bare sign are refused.
  if (s.empty()) return std::unexpected(std::string(bad));
  // The words inf, infinity and nan are accepted in any case, with an optional sign.
  bool special = ascii::iequals(s, "inf") || ascii::iequals(s, "infinity") || ascii::iequals(s, "nan");
  if (!special) {
    // digits [. digits] [e [sign] digits], with at least one mantissa digit
    size_t i = 0, mantissa = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
    }
    // "1." and ".5" pass, but "." and "e5" do not.
    if (mantissa == 0) return std::unexpected(std::string(bad));
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::unexpected(std::string(bad));
    }
    if (i != s.size()) return std::unexpected(std::string(bad));
  }
  // strtod gets only text that passed the grammar check, so it never sees leading spaces, hex
  // forms or trailing characters.
  std::string copy(text);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);  // overflow gives ±inf, as wanted
  return v;
}

std::span<const std::string_view> reset_mode_names() {
  // The order matches the modes array in parse_reset_mode, which pairs each name with a mode by
  // index.
  static constexpr std::array<std::string_view, 4> names = {"inventory", "apply", "verify", "reopen"};
  return names;
}

std::optional<ResetMode> parse_reset_mode(std::string_view text) {
  constexpr ResetMode modes[] = {ResetMode::Inventory, ResetMode::Apply, ResetMode::Verify,
                                 ResetMode::Reopen};
  auto names = reset_mode_names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return modes[i];
  return std::nullopt;
}

}  // namespace korvel::args
