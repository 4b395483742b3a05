// The rules by which the hooks bind a `korvel …` line to the invoking
// session, refuse what they cannot bind, and tell the assistant what to
// run instead.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/event.hpp"
#include "util/json.hpp"

namespace korvel::hooks {

// Why a PreToolUse call is denied.
enum class Refusal {
  DoorwayIdentity,  // an MCP call of our tools without an identity
  InviteQuoting,    // `korvel invite` inside a line that is not plain
  InviteWrapper,    // `korvel invite` behind a wrapper in a plain line
  HandFlags,        // identity options typed by hand
  InviteIdentity,   // plain `korvel invite` without an identity
  SessionIdentity,  // a session command without an identity
  InviteLink,       // `korvel invite --link`, which prints a credential
};

// The reason text of a refusal.
std::string_view refusal_reason(Refusal refusal);

// Identity options typed in a line; an option without a value counts as
// given with its field left empty.
struct IdentityFlags {
  std::optional<std::string> client;
  std::optional<std::string> session_id;
  std::optional<std::string> session_file;
};

// The identity options among the words after the program word ("--name
// value" or "--name=value", a later one winning); none when there are none.
std::optional<IdentityFlags> find_identity_flags(std::span<const std::string_view> words);
// The words with every identity option (and its value) taken out.
std::vector<std::string_view> without_identity_flags(std::span<const std::string_view> words);
// True when all three typed values equal the client name and the identity byte for byte.
bool identity_flags_match(const IdentityFlags& flags, std::string_view client, const HookIdentity& identity);

// The first word that is empty or does not begin with "-".
std::optional<std::string_view> first_subcommand_word(std::span<const std::string_view> words);
// True for `invite` with a word "--link" or "--link=…" anywhere among the words.
bool is_invite_link(std::optional<std::string_view> subcommand, std::span<const std::string_view> words);
// True when the command the words name stays inside the invoking session or
// only reads (join, leave, sync, status, open, channel list, session list,
// whoami, help), so it may run without the person's approval.
bool runs_without_asking(std::span<const std::string_view> words);

// The text unchanged when it is non-empty and only of [A-Za-z0-9%+-./:=@_],
// else in single quotes with each "'" written as '\''.
std::string shell_quote(std::string_view text);
// "{program} --client {client} --session-id {id} --session-file {quoted path}".
std::string identity_prefix(std::string_view program, std::string_view client, const HookIdentity& identity);

// True when the command is non-empty after trimming and only of [A-Za-z0-9 %+-./:=@_].
bool is_plain_line(std::string_view command);

// True when either normalisation of the command names the program word
// followed by "invite".
bool mentions_korvel_invite(std::string_view command, std::string_view exe_path);

// The denial of a line that runs session commands inside other shell
// syntax, with advice on the plain calls to make instead; none when the line
// is malformed or runs none.
std::optional<Json> deny_compound_session_line(std::string_view command, std::string_view exe_path,
                                               const Json& event);

}  // namespace korvel::hooks
