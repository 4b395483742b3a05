#include "cli/convert.hpp"

#include "cli/tree.hpp"

namespace korvel {
namespace {

using args::Matches;

ConversionError missing(std::string_view id) {
  return {ConversionError::Kind::MissingArgument,
          "the following required argument was not provided: " + std::string(id)};
}

// Required takes: the first absent value ends the conversion.
struct Taker {
  Matches& m;
  std::optional<ConversionError> failure;

  template <typename T>
  T need(std::optional<T> v, std::string_view id) {
    if (!v) {
      if (!failure) failure = missing(id);
      return T{};
    }
    return std::move(*v);
  }
  std::string text(std::string_view id) { return need(args::take_text(m, id), id); }
  std::optional<std::string> opt_text(std::string_view id) { return args::take_text(m, id); }
  std::filesystem::path path(std::string_view id) { return need(args::take_path(m, id), id); }
  bool flag(std::string_view id) { return args::take_flag(m, id); }
  std::uint64_t u64(std::string_view id) { return need(args::take_u64(m, id), id); }
  ResetMode mode(std::string_view id) { return need(args::take_mode(m, id), id); }
};

// Takes the chosen subcommand's name and matches out of `m`.
Converted<std::pair<std::string, std::unique_ptr<Matches>>> chosen(Matches& m) {
  if (!m.sub) return std::unexpected(ConversionError{ConversionError::Kind::MissingSubcommand,
                                                     "a subcommand is required but one was not provided"});
  return std::pair{std::move(m.sub_name), std::move(m.sub)};
}

ConversionError unknown(const std::string& name) {
  return {ConversionError::Kind::UnknownSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}

template <typename T>
Converted<T> done(Taker& t, T value) {
  if (t.failure) return std::unexpected(*t.failure);
  return value;
}

Converted<WorkspaceCommand> workspace_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  auto& [name, sub] = *c;
  Taker t{*sub, {}};
  namespace w = workspace_cmd;
  auto ws_json = [&t]<typename V>(V) -> Converted<WorkspaceCommand> {
    V v;
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<WorkspaceCommand>(t, v);
  };
  if (name == "create") {
    w::Create v;
    v.name = t.text("name");
    v.json = t.flag("json");
    return done<WorkspaceCommand>(t, std::move(v));
  }
  if (name == "list") return done<WorkspaceCommand>(t, w::List{t.flag("json")});
  if (name == "use") {
    w::Use v;
    v.name = t.opt_text("name");
    v.none = t.flag("none");
    v.json = t.flag("json");
    return done<WorkspaceCommand>(t, std::move(v));
  }
  if (name == "members") return ws_json(w::Members{});
  if (name == "storage") return ws_json(w::Storage{});
  if (name == "freeze") return ws_json(w::Freeze{});
  if (name == "unfreeze") return ws_json(w::Unfreeze{});
  if (name == "export") return ws_json(w::Export{});
  if (name == "leave") return ws_json(w::Leave{});
  if (name == "delete") {
    w::Delete v;
    v.confirm = t.text("confirm");
    v.export_ = t.flag("export");
    v.dry_run = t.flag("dry_run");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<WorkspaceCommand>(t, std::move(v));
  }
  if (name == "join") {
    w::Join v;
    v.token = t.text("token");
    v.json = t.flag("json");
    return done<WorkspaceCommand>(t, std::move(v));
  }
  return std::unexpected(unknown(name));
}

Converted<ChannelCommand> channel_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  auto& [name, sub] = *c;
  Taker t{*sub, {}};
  namespace ch = channel_cmd;
  if (name == "create") {
    ch::Create v;
    v.name = t.text("name");
    v.intent = t.text("intent");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<ChannelCommand>(t, std::move(v));
  }
  if (name == "intent") {
    ch::Intent v;
    v.name = t.text("name");
    v.text = t.text("text");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<ChannelCommand>(t, std::move(v));
  }
  if (name == "list") {
    ch::List v;
    v.workspace = t.opt_text("workspace");
    v.archived = t.flag("archived");
    v.json = t.flag("json");
    return done<ChannelCommand>(t, std::move(v));
  }
  if (name == "archive" || name == "unarchive") {
    std::string n = t.text("name");
    auto ws = t.opt_text("workspace");
    bool json = t.flag("json");
    if (name == "archive") return done<ChannelCommand>(t, ch::Archive{std::move(n), std::move(ws), json});
    return done<ChannelCommand>(t, ch::Unarchive{std::move(n), std::move(ws), json});
  }
  if (name == "delete") {
    ch::Delete v;
    v.name = t.text("name");
    v.confirm = t.text("confirm");
    v.dry_run = t.flag("dry_run");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<ChannelCommand>(t, std::move(v));
  }
  return std::unexpected(unknown(name));
}

Converted<SessionCommand> session_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  auto& [name, sub] = *c;
  Taker t{*sub, {}};
  if (name == "list") return done<SessionCommand>(t, session_cmd::List{t.flag("json")});
  if (name == "unlink") {
    session_cmd::Unlink v;
    v.session = t.text("session");
    v.source = t.opt_text("source");
    v.channel = t.text("channel");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<SessionCommand>(t, std::move(v));
  }
  return std::unexpected(unknown(name));
}

// The channel/workspace/json triple of join and leave.
template <typename V>
V channel_ws_json(Taker& t) {
  V v;
  v.channel = t.text("channel");
  v.workspace = t.opt_text("workspace");
  v.json = t.flag("json");
  return v;
}

}  // namespace

IdentityOptions take_identity(args::Matches& matches) {
  return {args::take_text(matches, kClientId), args::take_text(matches, kSessionIdId),
          args::take_text(matches, kSessionFileId)};
}

Converted<MirrorCommand> mirror_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  auto& [name, sub] = *c;
  Taker t{*sub, {}};
  if (name == "forget") {
    mirror_cmd::Forget v;
    v.channel_id = t.text("channel_id");
    v.json = t.flag("json");
    return done<MirrorCommand>(t, std::move(v));
  }
  return std::unexpected(unknown(name));
}

Converted<Commands> commands_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  auto& [name, sub] = *c;
  Taker t{*sub, {}};
  auto group = [](auto converted, auto wrap) -> Converted<Commands> {
    if (!converted) return std::unexpected(converted.error());
    return Commands{wrap(std::move(*converted))};
  };

  if (name == "reset-local") {
    cmd::ResetLocal v;
    v.mode = t.mode("mode");
    v.user = t.text("user");
    v.user_home = t.path("user_home");
    v.state_home = t.path("state_home");
    v.journal = t.path("journal");
    v.reset_id = t.text("reset_id");
    return done<Commands>(t, std::move(v));
  }
  if (name == "login") return done<Commands>(t, cmd::Login{t.opt_text("email")});
  if (name == "logout") return Commands{cmd::Logout{}};
  if (name == "whoami") return done<Commands>(t, cmd::Whoami{t.flag("json")});
  if (name == "workspace")
    return group(workspace_from_matches(*sub), [](WorkspaceCommand w) { return cmd::Workspace{std::move(w)}; });
  if (name == "channel")
    return group(channel_from_matches(*sub), [](ChannelCommand w) { return cmd::Channel{std::move(w)}; });
  if (name == "invite") {
    cmd::Invite v;
    v.email = t.opt_text("email");
    v.link = t.flag("link");
    v.list = t.flag("list");
    v.revoke = t.opt_text("revoke");
    v.workspace = t.opt_text("workspace");
    v.json = t.flag("json");
    return done<Commands>(t, std::move(v));
  }
  if (name == "accept") {
    cmd::Accept v;
    v.url_or_token = t.text("url_or_token");
    v.json = t.flag("json");
    return done<Commands>(t, std::move(v));
  }
  if (name == "join") return done<Commands>(t, channel_ws_json<cmd::Join>(t));
  if (name == "leave") return done<Commands>(t, channel_ws_json<cmd::Leave>(t));
  if (name == "session")
    return group(session_from_matches(*sub), [](SessionCommand s) { return cmd::Session{std::move(s)}; });
  if (name == "sync") {
    cmd::Sync v;
    v.channel = t.opt_text("channel");
    v.dry_run = t.flag("dry_run");
    v.json = t.flag("json");
    v.background = t.flag("background");
    v.delay = t.u64("delay");
    v.claim_due = args::take_f64(*sub, "claim_due");
    v.continuation = t.flag("continuation");
    v.claimed_at = args::take_f64(*sub, "claimed_at");
    v.lifecycle = t.opt_text("lifecycle");
    return done<Commands>(t, std::move(v));
  }
  if (name == "status") return done<Commands>(t, cmd::Status{t.flag("json")});
  if (name == "open") return done<Commands>(t, cmd::Open{t.flag("json")});
  if (name == "install") {
    cmd::Install v;
    v.target = t.text("target");
    v.dry_run = t.flag("dry_run");
    v.managed_hook = t.flag("managed_hook");
    return done<Commands>(t, std::move(v));
  }
  if (name == "uninstall") {
    cmd::Uninstall v;
    v.target = t.opt_text("target");
    v.all = t.flag("all");
    v.purge_local = t.flag("purge_local");
    v.user = t.opt_text("user");
    v.dry_run = t.flag("dry_run");
    v.as_target_user = t.flag("as_target_user");
    return done<Commands>(t, std::move(v));
  }
  if (name == "mirror")
    return group(mirror_from_matches(*sub), [](MirrorCommand m) { return cmd::Mirror{std::move(m)}; });
  if (name == "audit") {
    cmd::Audit v;
    v.workspace = t.opt_text("workspace");
    v.limit = t.u64("limit");
    v.json = t.flag("json");
    return done<Commands>(t, std::move(v));
  }
  if (name == "hook-rewrite") return done<Commands>(t, cmd::HookRewrite{t.text("target")});
  if (name == "hook-authorize") return done<Commands>(t, cmd::HookAuthorize{t.text("target")});
  if (name == "hook-sync") {
    cmd::HookSync v;
    v.target = t.text("target");
    v.min_interval_secs = args::take_f64(*sub, "min_interval_secs");
    return done<Commands>(t, std::move(v));
  }
  if (name == "install-managed-codex-hook") return Commands{cmd::InstallManagedCodexHook{}};
  if (name == "mcp") {
    cmd::Mcp v;
    v.label = t.opt_text("label");
    v.resume_fd = args::take_i32(*sub, "resume_fd");
    v.handoff_probe = t.flag("handoff_probe");
    return done<Commands>(t, std::move(v));
  }
  if (name == "engagement") return done<Commands>(t, cmd::Engagement{t.flag("json")});
  if (name == "doctor") {
    cmd::Doctor v;
    v.json = t.flag("json");
    v.bundle = t.opt_text("bundle");
    return done<Commands>(t, std::move(v));
  }
  return std::unexpected(unknown(name));
}

}  // namespace korvel
