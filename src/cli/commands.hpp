// The parsed command line as typed values: one variant per subcommand,
// one field per argument, named by the argument's id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace korvel {

enum class ResetMode { Inventory, Apply, Verify, Reopen };

// The subcommands of `korvel workspace`.
namespace workspace_cmd {
struct Create {
  std::string name;
  bool json = false;
};
struct List {
  bool json = false;
};
struct Use {
  std::optional<std::string> name;
  bool none = false;
  bool json = false;
};
// members, storage, freeze, unfreeze, export and leave take the same fields.
struct Members {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Storage {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Freeze {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Unfreeze {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Export {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Leave {
  std::optional<std::string> workspace;
  bool json = false;
};
struct Delete {
  std::string confirm;
  bool export_ = false;  // --export
  bool dry_run = false;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Join {
  std::string token;
  bool json = false;
};
}  // namespace workspace_cmd

using WorkspaceCommand =
    std::variant<workspace_cmd::Create, workspace_cmd::List, workspace_cmd::Use, workspace_cmd::Members,
                 workspace_cmd::Storage, workspace_cmd::Freeze, workspace_cmd::Unfreeze,
                 workspace_cmd::Export, workspace_cmd::Leave, workspace_cmd::Delete, workspace_cmd::Join>;

// The subcommands of `korvel channel`.
namespace channel_cmd {
struct Create {
  std::string name;
  std::string intent;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Intent {
  std::string name;
  std::string text;
  std::optional<std::string> workspace;
  bool json = false;
};
struct List {
  std::optional<std::string> workspace;
  bool archived = false;
  bool json = false;
};
struct Archive {
  std::string name;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Unarchive {
  std::string name;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Delete {
  std::string name;
  std::string confirm;
  bool dry_run = false;
  std::optional<std::string> workspace;
  bool json = false;
};
}  // namespace channel_cmd

using ChannelCommand = std::variant<channel_cmd::Create, channel_cmd::Intent, channel_cmd::List,
                                    channel_cmd::Archive, channel_cmd::Unarchive, channel_cmd::Delete>;

// The subcommands of `korvel session`.
namespace session_cmd {
struct List {
  bool json = false;
};
struct Unlink {
  std::string session;
  std::optional<std::string> source;  // "claude-code" or "codex"
  std::string channel;
  std::optional<std::string> workspace;
  bool json = false;
};
}  // namespace session_cmd

using SessionCommand = std::variant<session_cmd::List, session_cmd::Unlink>;

// The subcommands of `korvel mirror`.
namespace mirror_cmd {
struct Forget {
  std::string channel_id;
  bool json = false;
};
}  // namespace mirror_cmd

using MirrorCommand = std::variant<mirror_cmd::Forget>;

// The top-level subcommands, in definition order.
namespace cmd {
struct ResetLocal {
  ResetMode mode = ResetMode::Inventory;
  std::string user;
  std::filesystem::path user_home;
  std::filesystem::path state_home;
  std::filesystem::path journal;
  std::string reset_id;
};
struct Login {
  // None without --email, the empty text for --email alone.
  std::optional<std::string> email;
};
struct Logout {};
struct Whoami {
  bool json = false;
};
struct Workspace {
  WorkspaceCommand sub;
};
struct Channel {
  ChannelCommand sub;
};
struct Invite {
  std::optional<std::string> email;
  bool link = false;
  bool list = false;
  std::optional<std::string> revoke;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Accept {
  std::string url_or_token;
  bool json = false;
};
struct Join {
  std::string channel;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Leave {
  std::string channel;
  std::optional<std::string> workspace;
  bool json = false;
};
struct Session {
  SessionCommand sub;
};
struct Sync {
  std::optional<std::string> channel;
  bool dry_run = false;
  bool json = false;
  bool background = false;
  std::uint64_t delay = 0;
  std::optional<double> claim_due;
  bool continuation = false;
  std::optional<double> claimed_at;
  std::optional<std::string> lifecycle;
};
struct Status {
  bool json = false;
};
struct Open {
  bool json = false;
};
struct Install {
  std::string target;  // "claude-code" or "codex"
  bool dry_run = false;
  bool managed_hook = false;
};
struct Uninstall {
  std::optional<std::string> target;
  bool all = false;
  bool purge_local = false;
  std::optional<std::string> user;
  bool dry_run = false;
  bool as_target_user = false;
};
struct Mirror {
  MirrorCommand sub;
};
struct Audit {
  std::optional<std::string> workspace;
  std::uint64_t limit = 50;
  bool json = false;
};
struct HookRewrite {
  std::string target;
};
struct HookAuthorize {
  std::string target;  // "codex" only
};
struct HookSync {
  std::string target;
  std::optional<double> min_interval_secs;
};
struct InstallManagedCodexHook {};
struct Mcp {
  std::optional<std::string> label;
  std::optional<std::int32_t> resume_fd;
  bool handoff_probe = false;
};
struct Engagement {
  bool json = false;
};
struct Doctor {
  bool json = false;
  std::optional<std::string> bundle;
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
  std::optional<std::string> client;
  std::optional<std::string> session_id;
  std::optional<std::string> session_file;
};

// The whole parsed invocation.
struct Cli {
  IdentityOptions identity;
  Commands command;
};

}  // namespace korvel
