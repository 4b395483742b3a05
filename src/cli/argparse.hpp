// A small table-driven command-line parser: a fixed tree of commands and
// arguments, strict parsing against it, and generated help and usage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "command/commands.hpp"

namespace korvel::args {

enum class Kind {
  Text,    // one valid UTF-8 value, as typed
  Path,    // any bytes, not empty
  Flag,    // no value
  Choice,  // one of `choices`, exactly
  Mode,    // a ResetMode name
  U64,     // decimal 0..2^64-1, optional leading '+'
  I32,     // decimal, signed 32-bit range
  F64,     // decimal floating point
};

struct Arg {
  std::string_view id{};
  std::string_view long_name{};  // without "--"; empty for a positional
  char short_name = 0;
  std::string_view value_name{};
  Kind kind = Kind::Text;
  std::vector<std::string_view> choices{};
  bool required = false;
  std::string_view required_unless{};  // id that lifts `required`
  std::string_view conflicts_with{};   // id
  std::string_view requires_id{};      // id this one needs
  std::optional<std::string_view> default_value{};
  bool value_optional = false;  // "--opt" alone gives the empty text
  bool allow_hyphen = false;    // a positional that takes words starting with '-'
  bool hidden = false;
  bool global = false;
  std::string_view help{};

  bool positional() const { return long_name.empty() && short_name == 0; }
};

struct Command {
  std::string_view name{};
  std::string_view about{};
  bool hidden = false;
  // Run by a client as a hook (a subcommand of the root): a refused line
  // that names it, wherever the refusal falls, global options before it
  // included, ends with status 0 and no text, since a client reads status
  // 2 as blocking the tool call or the end of the turn.
  bool quiet_refusal = false;
  std::vector<Arg> args{};
  std::vector<Command> subcommands{};
  bool subcommand_required = false;
  std::string_view version{};     // root only: enables -V/--version
  std::string_view after_help{};  // shown after a blank line below the listing
};

using Value =
    std::variant<std::string, std::filesystem::path, bool, std::uint64_t, std::int32_t, double, ResetMode>;

// What the parser accepted: values by argument id (converted to their
// kind), and the chosen subcommand with its own matches. Global arguments
// are stored in the root's matches. `command` points into the tree given
// to `parse`, which must outlive the matches.
struct Matches {
  const Command* command = nullptr;
  std::map<std::string, Value, std::less<>> values;
  std::string sub_name;
  std::unique_ptr<Matches> sub;
};

// A parse that ends the process: help or version (status 0, stdout) or an
// error (status 2, stderr; status 0 and no text on a line that names a
// `quiet_refusal` command). `text` is complete, newline included.
struct Exit {
  int status = 2;
  std::string text;
};

// Parses `argv` (without the program path) against `root`. `program` names
// the program in usage and help lines.
std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> argv,
                                   std::string_view program);

// The help text of the command at `path` below the root (empty: the root).
std::string render_help(const Command& root, std::span<const std::string_view> path,
                        std::string_view program);

// An error as the parser prints it, with the usage of the command at `path`.
std::string render_error(const Command& root, std::span<const std::string_view> path,
                         std::string_view program, std::string_view message);

// The types an argument's value comes in (an alternative of Value).
template <typename T, typename V = Value>
struct IsValueType;
template <typename T, typename... A>
struct IsValueType<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
template <typename T>
concept ValueType = IsValueType<T>::value;

// Typed takes: none when the id has no value, else the value, moved out.
// An id that the matches' command does not define, or a value of another
// type than asked for, is a program defect and aborts.
template <ValueType T>
std::optional<T> take(Matches& m, std::string_view id);
// A flag: false when absent.
bool take_flag(Matches& m, std::string_view id);

// The value conversions, with the reason text of a refusal.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
[[nodiscard]] std::expected<std::int32_t, std::string> parse_i32(std::string_view text);
[[nodiscard]] std::expected<double, std::string> parse_f64(std::string_view text);
std::optional<ResetMode> parse_reset_mode(std::string_view text);
// "inventory", "apply", "verify", "reopen".
std::span<const std::string_view> reset_mode_names();

}  // namespace korvel::args
