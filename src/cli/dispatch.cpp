#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "admin/accept.hpp"
#include "admin/account.hpp"
#include "admin/audit.hpp"
#include "admin/channel_delete.hpp"
#include "admin/channels.hpp"
#include "admin/export.hpp"
#include "admin/invitations.hpp"
#include "admin/members.hpp"
#include "admin/workspace.hpp"
#include "admin/workspace_delete.hpp"
#include "admin/workspace_state.hpp"
#include "build_settings.hpp"
#include "cli/overload.hpp"
#include "cli/pending.hpp"
#include "command/identity.hpp"
#include "doorway/methods.hpp"
#include "doorway/server.hpp"
#include "doorway/tool.hpp"
#include "foundation/files.hpp"
#include "hooks/cmd_hook_authorize.hpp"
#include "hooks/cmd_hook_rewrite.hpp"
#include "hooks/hook_sync.hpp"
#include "integrations/install.hpp"
#include "integrations/managed_hook.hpp"
#include "integrations/product_removal.hpp"
#include "integrations/reset.hpp"
#include "integrations/uninstall.hpp"
#include "platform/process.hpp"
#include "reports/doctor.hpp"
#include "reports/engagement.hpp"
#include "session/cmd_sync.hpp"
#include "session/join.hpp"
#include "session/leave.hpp"
#include "session/mirror_forget.hpp"
#include "session/open_command.hpp"
#include "session/session_list.hpp"
#include "session/status.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr std::size_t kProbeInputLimit = 64u << 20;
constexpr std::size_t kHashChunk = 64u << 10;

std::string executable_digest() {
  auto exe = current_executable_path();
  if (!exe) return "unknown";
  auto fd = open_regular(*exe, O_RDONLY, 0, LastLink::Follow);
  if (!fd) return "unknown";
  Hasher h = Hasher::sha256();
  std::vector<char> buf(kHashChunk);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unknown";
    if (n == 0) return h.finish_hex();
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
}

// True when the transcript may be unreadable: status, open and a background sync.
bool tolerates_unreadable_transcript(const Commands& c) {
  if (std::holds_alternative<cmd::Status>(c) || std::holds_alternative<cmd::Open>(c)) return true;
  auto* s = std::get_if<cmd::Sync>(&c);
  return s && s->background;
}

Status run_uninstall(const cmd::Uninstall& u) {
  if (!u.all) {
    if (u.user || u.dry_run || u.as_target_user)
      return std::unexpected(CommandError::usage("--user and --dry-run belong to `korvel uninstall --all`."));
    return cmd_uninstall(u);
  }
  if (u.as_target_user) {
    if (u.dry_run)
      return std::unexpected(CommandError::usage(
          "--as-target-user is the administrator's plumbing and has no dry run; `korvel uninstall --all "
          "--dry-run` prints the plan."));
    return uninstall_all_clients(u);
  }
  return cmd_uninstall_all(product_removal_paths(), u);
}

Status run_workspace(const WorkspaceCommand& w) {
  namespace ws = workspace_cmd;
  return std::visit(Overload{
                        [](const ws::Create& c) { return cmd_workspace_create(c); },
                        [](const ws::List& c) { return cmd_workspace_list(c); },
                        [](const ws::Use& c) { return cmd_workspace_use(c); },
                        [](const ws::Members& c) { return cmd_workspace_members(c); },
                        [](const ws::Storage& c) { return cmd_workspace_storage(c); },
                        [](const ws::Freeze& c) { return cmd_workspace_freeze(c); },
                        [](const ws::Unfreeze& c) { return cmd_workspace_unfreeze(c); },
                        [](const ws::Export& c) { return cmd_workspace_export(c); },
                        [](const ws::Leave& c) { return cmd_workspace_leave(c); },
                        [](const ws::Delete& c) { return cmd_workspace_delete(c); },
                        [](const ws::Join& c) { return cmd_workspace_join(c); },
                    },
                    w);
}

Status run_channel(const OptIdentity& id, const ChannelCommand& ch) {
  namespace cc = channel_cmd;
  return std::visit(Overload{
                        [](const cc::Create& c) { return cmd_channel_create(c); },
                        [](const cc::Intent& c) { return cmd_channel_intent(c); },
                        [&id](const cc::List& c) { return cmd_channel_list(c, id); },
                        [](const cc::Archive& c) { return cmd_channel_archive(c); },
                        [](const cc::Unarchive& c) { return cmd_channel_unarchive(c); },
                        [](const cc::Delete& c) { return cmd_channel_delete(c); },
                    },
                    ch);
}

Status run_session(const SessionCommand& s) {
  return std::visit(Overload{
                        [](const session_cmd::List& c) { return cmd_session_list(c); },
                        [](const session_cmd::Unlink& c) { return cmd_session_unlink(c); },
                    },
                    s);
}

// Every command goes to its subsystem's function with its struct; the
// identity goes only to the commands that act for a session.
Status run_command(const OptIdentity& id, const Commands& command) {
  return std::visit(Overload{
                        [](const cmd::ResetLocal& c) { return cmd_reset_local(c); },
                        [](const cmd::Login& c) { return cmd_login(c); },
                        [](const cmd::Logout& c) { return cmd_logout(c); },
                        [](const cmd::Whoami& c) { return cmd_whoami(c); },
                        [](const cmd::Workspace& c) { return run_workspace(c.sub); },
                        [&id](const cmd::Channel& c) { return run_channel(id, c.sub); },
                        [&id](const cmd::Invite& c) { return cmd_invite(c, id); },
                        [](const cmd::Accept& c) { return cmd_accept(c); },
                        [&id](const cmd::Join& c) { return cmd_join(c, id); },
                        [&id](const cmd::Leave& c) { return cmd_leave(c, id); },
                        [](const cmd::Session& c) { return run_session(c.sub); },
                        [&id](const cmd::Sync& c) { return cmd_sync(c, id); },
                        [&id](const cmd::Status& c) { return cmd_status(c, id); },
                        [&id](const cmd::Open& c) { return cmd_open(c, id); },
                        [](const cmd::Install& c) { return cmd_install(c); },
                        [](const cmd::Uninstall& c) { return run_uninstall(c); },
                        [](const cmd::Mirror& c) {
                          return cmd_mirror_forget(std::get<mirror_cmd::Forget>(c.sub));
                        },
                        [](const cmd::Audit& c) { return cmd_audit(c); },
                        [](const cmd::HookRewrite& c) { return cmd_hook_rewrite(c); },
                        [](const cmd::HookAuthorize& c) { return cmd_hook_authorize(c); },
                        [](const cmd::HookSync& c) { return cmd_hook_sync(c); },
                        [](const cmd::InstallManagedCodexHook& c) {
                          return cmd_install_managed_codex_hook(c);
                        },
                        [](const cmd::Mcp& c) { return serve_mcp(c); },
                        [](const cmd::Engagement& c) { return run_engagement(c); },
                        [](const cmd::Doctor& c) { return run_doctor(c); },
                    },
                    command);
}

}  // namespace

std::string handoff_probe_answer(std::FILE* in, std::string_view surface, HandoffCheck resumable) {
  std::string input;
  bool read_ok = true;
  std::vector<char> buf(kHashChunk);
  while (input.size() < kProbeInputLimit) {
    std::size_t want = std::min(buf.size(), kProbeInputLimit - input.size());
    std::size_t n = std::fread(buf.data(), 1, want, in);
    input.append(buf.data(), n);
    if (n < want) {
      read_ok = !std::ferror(in);
      break;
    }
  }
  bool resume_ok = read_ok && utf8::valid(input) && resumable(input);

  OrderedJson answer = OrderedJson::object();
  answer["handoff"] = 1;
  answer["resume_ok"] = resume_ok;
  answer["build_id"] = executable_digest();
  answer["version"] = build::kVersion;
  answer["protocols"] = OrderedJson::array();
  for (std::string_view version : kProtocolVersions) answer["protocols"].push_back(version);
  answer["surface"] = surface;
  return json::dump_compact(answer) + "\n";
}

Status dispatch_command(const IdentityOptions& options, const Commands& command) {
  if (std::holds_alternative<cmd::ResetLocal>(command)) return run_command(std::nullopt, command);
  if (auto* m = std::get_if<cmd::Mcp>(&command)) {
    if (m->handoff_probe) {
      // This build decodes no handoff, so it never claims it could resume one.
      const std::string answer = handoff_probe_answer(stdin, tool_surface_id(), [](std::string_view) { return false; });
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
      return {};
    }
    if (m->resume_fd) return not_built("mcp --resume-fd");
  }
  auto check = tolerates_unreadable_transcript(command) ? TranscriptCheck::Tolerated : TranscriptCheck::Required;
  auto identity = resolve_identity(options, check);
  if (!identity) return std::unexpected(identity.error());
  return run_command(*identity, command);
}

}  // namespace korvel
