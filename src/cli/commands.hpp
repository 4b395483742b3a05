// The parsed command line as typed values: one variant per subcommand,
// one field per argument, named by the argument's id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace korvel {

// The parser's Mode kind converts one of the names from reset_mode_names() into these values;
// ResetLocal starts at Inventory, the first.
enum class ResetMode { Inventory, Apply, Verify, Reopen };

// The subcommands of `korvel workspace`.
namespace workspace_cmd {
// Each struct here defaults operator== as a member-by-member comparison, which the variants built
// from them need: a variant compares which alternative it holds first, then that alternative's
// value.
struct Create {
  // A field of a plain type is read as required: when its id has no value, conversion stops with a
  // MissingArgument error naming that id.
  std::string name{};
  // A bool is read as a flag, so an absent flag leaves it false instead of failing the conversion.
  bool json = false;
  bool operator==(const Create&) const = default;
};
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
struct Use {
  // The optional name and the none flag are separate fields; nothing in this type stops both being
  // set or neither.
  std::optional<std::string> name{};
  bool none = false;
  bool json = false;
  bool operator==(const Use&) const = default;
};
// members, storage, freeze, unfreeze, export and leave take the same fields.
struct Members {
  // An optional text stays empty when its argument is absent, never a conversion failure.
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Members&) const = default;
};
struct Storage {
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Storage&) const = default;
};
struct Freeze {
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Freeze&) const = default;
};
struct Unfreeze {
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Unfreeze&) const = default;
};
struct Export {
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Export&) const = default;
};
struct Leave {
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Leave&) const = default;
};
struct Delete {
  // The confirm text is required; its absence fails the conversion before any handler runs.
  std::string confirm{};
  // The trailing underscore is needed because export is a C++ keyword.
  bool export_ = false;  // --export
  bool dry_run = false;
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Delete&) const = default;
};
struct Join {
  std::string token{};
  bool json = false;
  bool operator==(const Join&) const = default;
};
}  // namespace workspace_cmd

using WorkspaceCommand =
    std::variant<workspace_cmd::Create, workspace_cmd::List, workspace_cmd::Use, workspace_cmd::Members,
                 workspace_cmd::Storage, workspace_cmd::Freeze, workspace_cmd::Unfreeze,
                 workspace_cmd::Export, workspace_cmd::Leave, workspace_cmd::Delete, workspace_cmd::Join>;

// The subcommands of `korvel channel`.
namespace channel_cmd {
struct Create {
  std::string name{};
  std::string intent{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Create&) const = default;
};
struct Intent {
  std::string name{};
  std::string text{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Intent&) const = default;
};
struct List {
  std::optional<std::string> workspace{};
  bool archived = false;
  bool json = false;
  bool operator==(const List&) const = default;
};
struct Archive {
  std::string name{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Archive&) const = default;
};
struct Unarchive {
  std::string name{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Unarchive&) const = default;
};
struct Delete {
  std::string name{};
  std::string confirm{};
  bool dry_run = false;
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Delete&) const = default;
};
}  // namespace channel_cmd

using ChannelCommand = std::variant<channel_cmd::Create, channel_cmd::Intent, channel_cmd::List,
                                    channel_cmd::Archive, channel_cmd::Unarchive, channel_cmd::Delete>;

// The subcommands of `korvel session`.
namespace session_cmd {
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
// Session and channel are required texts; source and workspace may be absent.
struct Unlink {
  std::string session{};
  std::optional<std::string> source{};  // "claude-code" or "codex"
  std::string channel{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Unlink&) const = default;
};
}  // namespace session_cmd

using SessionCommand = std::variant<session_cmd::List, session_cmd::Unlink>;

// The subcommands of `korvel mirror`.
namespace mirror_cmd {
// The only alternative of MirrorCommand, so the dispatcher takes it with std::get, which cannot
// fail.
struct Forget {
  std::string channel_id{};
  bool json = false;
  bool operator==(const Forget&) const = default;
};
}  // namespace mirror_cmd

using MirrorCommand = std::variant<mirror_cmd::Forget>;

// The top-level subcommands, in definition order.
namespace cmd {
// The dispatcher runs this command with no identity. Its path fields come from the Path kind: any
// bytes, never empty.
struct ResetLocal {
  ResetMode mode = ResetMode::Inventory;
  std::string user{};
  std::filesystem::path user_home{};
  std::filesystem::path state_home{};
  std::filesystem::path journal{};
  std::string reset_id{};
  bool operator==(const ResetLocal&) const = default;
};
struct Login {
  // None without --email, the empty text for --email alone.
  std::optional<std::string> email{};
  bool operator==(const Login&) const = default;
};
// With no fields, any two values compare equal.
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  bool json = false;
  bool operator==(const Whoami&) const = default;
};
// The member named sub makes conversion treat this as a group: it converts the chosen subcommand
// instead of reading fields, failing with MissingSubcommand when none was given. A
// default-constructed sub holds Create, the first alternative.
struct Workspace {
  WorkspaceCommand sub{};
  bool operator==(const Workspace&) const = default;
};
struct Channel {
  ChannelCommand sub{};
  bool operator==(const Channel&) const = default;
};
struct Invite {
  std::optional<std::string> email{};
  bool link = false;
  bool list = false;
  std::optional<std::string> revoke{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Invite&) const = default;
};
struct Accept {
  std::string url_or_token{};
  bool json = false;
  bool operator==(const Accept&) const = default;
};
struct Join {
  std::string channel{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Join&) const = default;
};
struct Leave {
  std::string channel{};
  std::optional<std::string> workspace{};
  bool json = false;
  bool operator==(const Leave&) const = default;
};
struct Session {
  SessionCommand sub{};
  bool operator==(const Session&) const = default;
};
struct Sync {
  std::optional<std::string> channel{};
  bool dry_run = false;
  bool json = false;
  // Decides in the dispatcher whether an unreadable transcript is tolerated; a sync tolerates one
  // only when this is set.
  bool background = false;
  // This 0 holds only in a value-initialized struct: as a plain field it is read as required, so
  // conversion replaces it with the parsed value or fails.
  std::uint64_t delay = 0;
  // Both claim times come from the F64 kind and stay empty when absent.
  std::optional<double> claim_due{};
  bool continuation = false;
  std::optional<double> claimed_at{};
  std::optional<std::string> lifecycle{};
  bool operator==(const Sync&) const = default;
};
struct Status {
  bool json = false;
  bool operator==(const Status&) const = default;
};
struct Open {
  bool json = false;
  bool operator==(const Open&) const = default;
};
struct Install {
  std::string target{};  // "claude-code" or "codex"
  bool dry_run = false;
  bool managed_hook = false;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  // run_uninstall accepts user, dry_run and as_target_user only together with all, and refuses
  // dry_run together with as_target_user.
  std::optional<std::string> target{};
  bool all = false;
  bool purge_local = false;
  std::optional<std::string> user{};
  bool dry_run = false;
  bool as_target_user = false;
  bool operator==(const Uninstall&) const = default;
};
struct Mirror {
  MirrorCommand sub{};
  bool operator==(const Mirror&) const = default;
};
struct Audit {
  std::optional<std::string> workspace{};
  // As with Sync's delay, the 50 is replaced by the parsed value, or the conversion fails, when
  // matches are converted.
  std::uint64_t limit = 50;
  bool json = false;
  bool operator==(const Audit&) const = default;
};
// The three Hook structs are the client hooks: if the identity check refuses, dispatch returns
// success and the hook never runs.
struct HookRewrite {
  std::string target{};
  bool operator==(const HookRewrite&) const = default;
};
struct HookAuthorize {
  std::string target{};  // "codex" only
  bool operator==(const HookAuthorize&) const = default;
};
struct HookSync {
  std::string target{};
  std::optional<double> min_interval_secs{};
  bool operator==(const HookSync&) const = default;
};
// Not one of the client hooks, so a refused identity is reported for it.
struct InstallManagedCodexHook {
  bool operator==(const InstallManagedCodexHook&) const = default;
};
struct Mcp {
  std::optional<std::string> label{};
  // Parsed from the I32 kind, so a given value lies in the signed 32-bit range.
  std::optional<std::int32_t> resume_fd{};
  // When set, dispatch answers the handoff probe and returns before label and resume_fd are used.
  bool handoff_probe = false;
  bool operator==(const Mcp&) const = default;
};
struct Engagement {
  bool json = false;
  bool operator==(const Engagement&) const = default;
};
struct Doctor {
  bool json = false;
  std::optional<std::string> bundle{};
  bool operator==(const Doctor&) const = default;
};
}  // namespace cmd

using Commands =
    std::variant<cmd::ResetLocal, cmd::Login, cmd::Logout, cmd::Whoami, cmd::Workspace, cmd::Channel,
                 cmd::Invite, cmd::Accept, cmd::Join, cmd::Leave, cmd::Session, cmd::Sync, cmd::Status,
                 cmd::Open, cmd::Install, cmd::Uninstall, cmd::Mirror, cmd::Audit, cmd::HookRewrite,
                 cmd::HookAuthorize, cmd::HookSync, cmd::InstallManagedCodexHook, cmd::Mcp,
                 cmd::Engagement, cmd::Doctor>;

// The three hidden identity options as given: each absent or one text.
struct IdentityOptions {
  // The three identity texts are taken from the root matches by take_identity and later given to
  // resolve_identity.
  std::optional<std::string> client{};
  std::optional<std::string> session_id{};
  std::optional<std::string> session_file{};
  bool operator==(const IdentityOptions&) const = default;
};

// The whole parsed invocation.
struct Cli {
  IdentityOptions identity{};
  // A default-constructed Cli holds ResetLocal with mode Inventory, the first alternative of
  // Commands.
  Commands command{};
  bool operator==(const Cli&) const = default;
};

}  // namespace korvel
