// The parsed command line as typed values: one struct per subcommand, one
// field per argument. `kName` is the subcommand's name in the tree and
// `fields()` binds each field to its argument id, so the converter needs no
// code of its own per command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace korvel {

// A default-initialised ResetLocal holds Inventory, the first enumerator.
enum class ResetMode { Inventory, Apply, Verify, Reopen };

// One field of a command struct and the tree argument id it is read from.
template <typename Struct, typename Member>
struct Field {
  // Must match the tree's argument id exactly; ids use underscores where options use dashes, as
  // "claim_due" for --claim-due.
  std::string_view id;
  // A pointer to member, so one Field applies to any object of Struct, including a struct derived
  // from it.
  Member Struct::*member;
};
// Spelled out for compilers that deduce no aggregate's arguments (clang 16).
template <typename Struct, typename Member>
Field(std::string_view, Member Struct::*) -> Field<Struct, Member>;

// The subcommands of `korvel workspace`.
namespace workspace_cmd {
// Every command struct has the same shape: kName for the subcommand name, and a constexpr fields()
// returning a tuple, so the bindings are fixed at compile time and can be walked generically, for
// instance with std::apply.
struct Create {
  static constexpr std::string_view kName = "create";
  std::string name{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Create::name}, Field{"json", &Create::json}};
  }
  // The defaulted comparison compares every member in declaration order, which lets a whole parsed
  // Cli be compared with an expected value.
  bool operator==(const Create&) const = default;
};
struct List {
  static constexpr std::string_view kName = "list";
  bool json = false;
  // A command with one argument still returns a one-element tuple, keeping the shape uniform.
  static constexpr auto fields() { return std::tuple{Field{"json", &List::json}}; }
  bool operator==(const List&) const = default;
};
struct Use {
  static constexpr std::string_view kName = "use";
  // An optional beside the none flag: a Use can carry a name, none, both or neither, and which
  // combinations are accepted is not decided here.
  std::optional<std::string> name{};
  bool none = false;
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Use::name}, Field{"none", &Use::none}, Field{"json", &Use::json}};
  }
  bool operator==(const Use&) const = default;
};
// members, storage, freeze, unfreeze, export and leave take the same fields.
struct WorkspaceOnly {
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"workspace", &WorkspaceOnly::workspace}, Field{"json", &WorkspaceOnly::json}};
  }
  bool operator==(const WorkspaceOnly&) const = default;
};
// Inherits fields() unchanged: its Field entries point at WorkspaceOnly members, which every
// Members object contains. The inherited operator== compares that part, which is all the data
// there is.
struct Members : WorkspaceOnly {
  static constexpr std::string_view kName = "members";
};
struct Storage : WorkspaceOnly {
  static constexpr std::string_view kName = "storage";
};
struct Freeze : WorkspaceOnly {
  static constexpr std::string_view kName = "freeze";
};
struct Unfreeze : WorkspaceOnly {
  static constexpr std::string_view kName = "unfreeze";
};
struct Export : WorkspaceOnly {
  static constexpr std::string_view kName = "export";
};
struct Leave : WorkspaceOnly {
  static constexpr std::string_view kName = "leave";
};
struct Delete {
  static constexpr std::string_view kName = "delete";
  // A plain string, unlike the optional fields, so an empty confirmation and a missing one cannot
  // be told apart in this struct.
  std::string confirm{};
  // export is a C++ keyword, so the member takes an underscore while its argument id stays
  // "export".
  bool export_ = false;  // --export
  bool dry_run = false;
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"confirm", &Delete::confirm}, Field{"export", &Delete::export_},
                      Field{"dry_run", &Delete::dry_run}, Field{"workspace", &Delete::workspace},
                      Field{"json", &Delete::json}};
  }
  bool operator==(const Delete&) const = default;
};
struct Join {
  static constexpr std::string_view kName = "join";
  // A plain string; a Join always carries some token text, empty by default.
  std::string token{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"token", &Join::token}, Field{"json", &Join::json}};
  }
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
  static constexpr std::string_view kName = "create";
  std::string name{};
  // Both name and intent are plain strings; only workspace can be absent.
  std::string intent{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Create::name}, Field{"intent", &Create::intent},
                      Field{"workspace", &Create::workspace}, Field{"json", &Create::json}};
  }
  bool operator==(const Create&) const = default;
};
struct Intent {
  static constexpr std::string_view kName = "intent";
  std::string name{};
  std::string text{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Intent::name}, Field{"text", &Intent::text},
                      Field{"workspace", &Intent::workspace}, Field{"json", &Intent::json}};
  }
  bool operator==(const Intent&) const = default;
};
struct List {
  static constexpr std::string_view kName = "list";
  std::optional<std::string> workspace{};
  // A flag defaulting to false, so a plain list carries archived == false.
  bool archived = false;
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"workspace", &List::workspace}, Field{"archived", &List::archived},
                      Field{"json", &List::json}};
  }
  bool operator==(const List&) const = default;
};
// archive and unarchive take the same fields.
struct NamedChannel {
  std::string name{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &NamedChannel::name}, Field{"workspace", &NamedChannel::workspace},
                      Field{"json", &NamedChannel::json}};
  }
  bool operator==(const NamedChannel&) const = default;
};
struct Archive : NamedChannel {
  static constexpr std::string_view kName = "archive";
};
struct Unarchive : NamedChannel {
  static constexpr std::string_view kName = "unarchive";
};
struct Delete {
  static constexpr std::string_view kName = "delete";
  std::string name{};
  // A plain string like the workspace delete's confirm; this delete has no export flag but
  // requires a channel name.
  std::string confirm{};
  bool dry_run = false;
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &Delete::name}, Field{"confirm", &Delete::confirm},
                      Field{"dry_run", &Delete::dry_run}, Field{"workspace", &Delete::workspace},
                      Field{"json", &Delete::json}};
  }
  bool operator==(const Delete&) const = default;
};
}  // namespace channel_cmd

using ChannelCommand = std::variant<channel_cmd::Create, channel_cmd::Intent, channel_cmd::List,
                                    channel_cmd::Archive, channel_cmd::Unarchive, channel_cmd::Delete>;

// The subcommands of `korvel session`.
namespace session_cmd {
struct List {
  static constexpr std::string_view kName = "list";
  bool json = false;
  static constexpr auto fields() { return std::tuple{Field{"json", &List::json}}; }
  bool operator==(const List&) const = default;
};
struct Unlink {
  static constexpr std::string_view kName = "unlink";
  std::string session{};
  // The only optional text besides workspace; session and channel are plain strings.
  std::optional<std::string> source{};  // "claude-code" or "codex"
  std::string channel{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"session", &Unlink::session}, Field{"source", &Unlink::source},
                      Field{"channel", &Unlink::channel}, Field{"workspace", &Unlink::workspace},
                      Field{"json", &Unlink::json}};
  }
  bool operator==(const Unlink&) const = default;
};
}  // namespace session_cmd

using SessionCommand = std::variant<session_cmd::List, session_cmd::Unlink>;

// The subcommands of `korvel mirror`.
namespace mirror_cmd {
struct Forget {
  static constexpr std::string_view kName = "forget";
  // Bound to the id "channel_id", the member's own spelling.
  std::string channel_id{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"channel_id", &Forget::channel_id}, Field{"json", &Forget::json}};
  }
  bool operator==(const Forget&) const = default;
};
}  // namespace mirror_cmd

using MirrorCommand = std::variant<mirror_cmd::Forget>;

// The top-level subcommands, in definition order. A group carries its
// chosen subcommand in `sub`.
namespace cmd {
struct ResetLocal {
  static constexpr std::string_view kName = "reset-local";
  ResetMode mode = ResetMode::Inventory;
  std::string user{};
  // The three paths default to empty paths; nothing here checks that they are absolute or exist.
  std::filesystem::path user_home{};
  std::filesystem::path state_home{};
  std::filesystem::path journal{};
  std::string reset_id{};
  static constexpr auto fields() {
    return std::tuple{
        Field{"mode", &ResetLocal::mode},           Field{"user", &ResetLocal::user},
        Field{"user_home", &ResetLocal::user_home}, Field{"state_home", &ResetLocal::state_home},
        Field{"journal", &ResetLocal::journal},     Field{"reset_id", &ResetLocal::reset_id}};
  }
  bool operator==(const ResetLocal&) const = default;
};
struct Login {
  static constexpr std::string_view kName = "login";
  // None without --email, the empty text for --email alone.
  std::optional<std::string> email{};
  static constexpr auto fields() { return std::tuple{Field{"email", &Login::email}}; }
  bool operator==(const Login&) const = default;
};
struct Logout {
  static constexpr std::string_view kName = "logout";
  // An empty tuple: logout binds no arguments, and a generic walk over it does nothing.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  static constexpr std::string_view kName = "whoami";
  bool json = false;
  static constexpr auto fields() { return std::tuple{Field{"json", &Whoami::json}}; }
  bool operator==(const Whoami&) const = default;
};
// A group has no fields() of its own; sub holds the chosen subcommand, and a default Workspace
// holds workspace_cmd::Create, the variant's first alternative.
struct Workspace {
  static constexpr std::string_view kName = "workspace";
  WorkspaceCommand sub{};
  bool operator==(const Workspace&) const = default;
};
struct Channel {
  static constexpr std::string_view kName = "channel";
  ChannelCommand sub{};
  bool operator==(const Channel&) const = default;
};
struct Invite {
  static constexpr std::string_view kName = "invite";
  // email and revoke are optional texts, link and list flags; which combinations make sense is not
  // checked in this struct.
  std::optional<std::string> email{};
  bool link = false;
  bool list = false;
  std::optional<std::string> revoke{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"email", &Invite::email},         Field{"link", &Invite::link},
                      Field{"list", &Invite::list},           Field{"revoke", &Invite::revoke},
                      Field{"workspace", &Invite::workspace}, Field{"json", &Invite::json}};
  }
  bool operator==(const Invite&) const = default;
};
struct Accept {
  static constexpr std::string_view kName = "accept";
  // One text for either form; telling a URL from a token is left to the command's code.
  std::string url_or_token{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"url_or_token", &Accept::url_or_token}, Field{"json", &Accept::json}};
  }
  bool operator==(const Accept&) const = default;
};
// join and leave take the same fields.
struct ChannelLink {
  std::string channel{};
  std::optional<std::string> workspace{};
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"channel", &ChannelLink::channel}, Field{"workspace", &ChannelLink::workspace},
                      Field{"json", &ChannelLink::json}};
  }
  bool operator==(const ChannelLink&) const = default;
};
struct Join : ChannelLink {
  static constexpr std::string_view kName = "join";
};
struct Leave : ChannelLink {
  static constexpr std::string_view kName = "leave";
};
struct Session {
  static constexpr std::string_view kName = "session";
  // A default Session holds session_cmd::List, the first alternative.
  SessionCommand sub{};
  bool operator==(const Session&) const = default;
};
struct Sync {
  static constexpr std::string_view kName = "sync";
  std::optional<std::string> channel{};
  bool dry_run = false;
  bool json = false;
  bool background = false;
  // An unsigned count defaulting to 0, so a negative delay cannot be represented.
  std::uint64_t delay = 0;
  // Read by child_claim into ChildClaim::slot_due whether or not the lifecycle options are given.
  std::optional<double> claim_due{};
  bool continuation = false;
  // child_claim builds a lifecycle claim only when both this and lifecycle are set; one without
  // the other yields none.
  std::optional<double> claimed_at{};
  std::optional<std::string> lifecycle{};
  static constexpr auto fields() {
    return std::tuple{Field{"channel", &Sync::channel},
                      Field{"dry_run", &Sync::dry_run},
                      Field{"json", &Sync::json},
                      Field{"background", &Sync::background},
                      Field{"delay", &Sync::delay},
                      Field{"claim_due", &Sync::claim_due},
                      Field{"continuation", &Sync::continuation},
                      Field{"claimed_at", &Sync::claimed_at},
                      Field{"lifecycle", &Sync::lifecycle}};
  }
  bool operator==(const Sync&) const = default;
};
struct Status {
  static constexpr std::string_view kName = "status";
  bool json = false;
  static constexpr auto fields() { return std::tuple{Field{"json", &Status::json}}; }
  bool operator==(const Status&) const = default;
};
struct Open {
  static constexpr std::string_view kName = "open";
  bool json = false;
  static constexpr auto fields() { return std::tuple{Field{"json", &Open::json}}; }
  bool operator==(const Open&) const = default;
};
struct Install {
  static constexpr std::string_view kName = "install";
  // A plain string naming the client, e.g. "claude-code"; an empty target is representable and not
  // rejected here.
  std::string target{};  // "claude-code" or "codex"
  bool dry_run = false;
  bool managed_hook = false;
  static constexpr auto fields() {
    return std::tuple{Field{"target", &Install::target}, Field{"dry_run", &Install::dry_run},
                      Field{"managed_hook", &Install::managed_hook}};
  }
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  static constexpr std::string_view kName = "uninstall";
  // Optional here, unlike Install's target, beside the all flag; which combinations are accepted
  // is decided elsewhere.
  std::optional<std::string> target{};
  bool all = false;
  bool purge_local = false;
  std::optional<std::string> user{};
  bool dry_run = false;
  bool as_target_user = false;
  static constexpr auto fields() {
    return std::tuple{
        Field{"target", &Uninstall::target},           Field{"all", &Uninstall::all},
        Field{"purge_local", &Uninstall::purge_local}, Field{"user", &Uninstall::user},
        Field{"dry_run", &Uninstall::dry_run},         Field{"as_target_user", &Uninstall::as_target_user}};
  }
  bool operator==(const Uninstall&) const = default;
};
struct Mirror {
  static constexpr std::string_view kName = "mirror";
  MirrorCommand sub{};
  bool operator==(const Mirror&) const = default;
};
struct Audit {
  static constexpr std::string_view kName = "audit";
  std::optional<std::string> workspace{};
  // Defaults to 50 when no limit is given; an unsigned 64-bit count.
  std::uint64_t limit = 50;
  bool json = false;
  static constexpr auto fields() {
    return std::tuple{Field{"workspace", &Audit::workspace}, Field{"limit", &Audit::limit},
                      Field{"json", &Audit::json}};
  }
  bool operator==(const Audit&) const = default;
};
struct HookRewrite {
  // The same word as kIdentityMarker without its blanks; the identity hook commands written into
  // client settings invoke korvel by this name, so both have to stay in step.
  static constexpr std::string_view kName = "hook-rewrite";
  std::string target{};
  static constexpr auto fields() { return std::tuple{Field{"target", &HookRewrite::target}}; }
  bool operator==(const HookRewrite&) const = default;
};
struct HookAuthorize {
  // The same word as kPermissionMarker without its blanks, used by permission_hook_command.
  static constexpr std::string_view kName = "hook-authorize";
  std::string target{};  // "codex" only
  static constexpr auto fields() { return std::tuple{Field{"target", &HookAuthorize::target}}; }
  bool operator==(const HookAuthorize&) const = default;
};
struct HookSync {
  // The same word as kSyncMarker without its blanks, used by sync_hook_command.
  static constexpr std::string_view kName = "hook-sync";
  std::string target{};
  // Optional, so a hook-sync command without it can be told from one given an explicit interval
  // such as 0.
  std::optional<double> min_interval_secs{};
  static constexpr auto fields() {
    return std::tuple{Field{"target", &HookSync::target},
                      Field{"min_interval_secs", &HookSync::min_interval_secs}};
  }
  bool operator==(const HookSync&) const = default;
};
struct InstallManagedCodexHook {
  static constexpr std::string_view kName = "install-managed-codex-hook";
  // Takes no arguments at all, like logout.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const InstallManagedCodexHook&) const = default;
};
struct Mcp {
  static constexpr std::string_view kName = "mcp";
  std::optional<std::string> label{};
  // A 32-bit signed integer when given, matching the width of a POSIX file descriptor number.
  std::optional<std::int32_t> resume_fd{};
  bool handoff_probe = false;
  static constexpr auto fields() {
    return std::tuple{Field{"label", &Mcp::label}, Field{"resume_fd", &Mcp::resume_fd},
                      Field{"handoff_probe", &Mcp::handoff_probe}};
  }
  bool operator==(const Mcp&) const = default;
};
struct Engagement {
  static constexpr std::string_view kName = "engagement";
  bool json = false;
  static constexpr auto fields() { return std::tuple{Field{"json", &Engagement::json}}; }
  bool operator==(const Engagement&) const = default;
};
struct Doctor {
  static constexpr std::string_view kName = "doctor";
  bool json = false;
  // Optional text: absent unless a bundle argument is given, separate from the json flag.
  std::optional<std::string> bundle{};
  static constexpr auto fields() {
    return std::tuple{Field{"json", &Doctor::json}, Field{"bundle", &Doctor::bundle}};
  }
  bool operator==(const Doctor&) const = default;
};
}  // namespace cmd

using Commands = std::variant<cmd::ResetLocal, cmd::Login, cmd::Logout, cmd::Whoami, cmd::Workspace,
                              cmd::Channel, cmd::Invite, cmd::Accept, cmd::Join, cmd::Leave, cmd::Session,
                              cmd::Sync, cmd::Status, cmd::Open, cmd::Install, cmd::Uninstall, cmd::Mirror,
                              cmd::Audit, cmd::HookRewrite, cmd::HookAuthorize, cmd::HookSync,
                              cmd::InstallManagedCodexHook, cmd::Mcp, cmd::Engagement, cmd::Doctor>;

// The three hidden identity options as given: each absent or one text.
struct IdentityOptions {
  std::optional<std::string> client{};
  std::optional<std::string> session_id{};
  std::optional<std::string> session_file{};
  bool operator==(const IdentityOptions&) const = default;
};

// The whole parsed invocation.
struct Cli {
  IdentityOptions identity{};
  // A default Cli holds cmd::ResetLocal, the first alternative of Commands, with every field at
  // its default.
  Commands command{};
  bool operator==(const Cli&) const = default;
};

}  // namespace korvel
