/*
 * Carries one parsed command to the function of its subsystem. dispatch_command first lets
 * reset-local run with no identity, then lets `mcp --handoff-probe` answer from stdin on stdout,
 * also with no identity. Every other command first resolves the session identity from the identity
 * options, requiring a readable transcript unless the command tolerates an unreadable one.
 * run_command and the run_* helpers then std::visit the command variants, one lambda per
 * alternative, passing the identity only to the handlers that take one. A refused identity ends a
 * client hook with success and is returned as the error for any other command.
 */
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
#include "command/identity.hpp"
#include "doorway/handoff.hpp"
#include "doorway/methods.hpp"
#include "doorway/process_table.hpp"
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
#include "util/utf8.hpp"

namespace korvel {
namespace {

// Caps the probe's read at 64 MiB (64 << 20 = 67,108,864 bytes); input past the cap is left
// unread, so the check sees only the first 64 MiB.
constexpr std::size_t kProbeInputLimit = 64u << 20;
// Sizes each fread of the probe loop: 64 << 10 = 65,536 bytes.
constexpr std::size_t kHashChunk = 64u << 10;

// Resumable exactly when parse_handoff accepts the text; dispatch_command passes this as the
// probe's check.
bool handoff_resumable(std::string_view text) { return parse_handoff(text).has_value(); }

// The running program's build id, "unknown" when its file cannot be read.
std::string executable_digest() {
  auto exe = current_executable_path();
  if (!exe) return std::string(kUnknownBuild);
  // A missing executable path and an unreadable build id both end in the same kUnknownBuild text,
  // so the caller cannot tell them apart.
  return file_build_id(*exe).value_or(std::string(kUnknownBuild));
}

// True when the transcript may be unreadable: status, open and a background sync.
bool tolerates_unreadable_transcript(const Commands& c) {
  if (std::holds_alternative<cmd::Status>(c) || std::holds_alternative<cmd::Open>(c)) return true;
  // Only a Sync with background set qualifies; a foreground sync needs the transcript readable
  // like every other command.
  auto* s = std::get_if<cmd::Sync>(&c);
  return s && s->background;
}

Status run_uninstall(const cmd::Uninstall& u) {
  // Without --all, any of --user, --dry-run or --as-target-user is a usage error before anything
  // is removed; with none of them this is the single-target uninstall.
  if (!u.all) {
    if (u.user || u.dry_run || u.as_target_user)
      return std::unexpected(CommandError::usage("--user and --dry-run belong to `korvel uninstall --all`."));
    return cmd_uninstall(u);
  }
  // With --all, --as-target-user goes to uninstall_all_clients and refuses --dry-run.
  if (u.as_target_user) {
    if (u.dry_run)
      return std::unexpected(CommandError::usage(
          "--as-target-user is the administrator's plumbing and has no dry run; `korvel uninstall --all --dry-run` prints the plan."));
    return uninstall_all_clients(u);
  }
  // The plain --all path is the only one that honours --dry-run and --user; it gathers the
  // product's removal paths before handing them over.
  return cmd_uninstall_all(product_removal_paths(), u);
}

Status run_workspace(const WorkspaceCommand& w) {
  namespace ws = workspace_cmd;
  // std::visit over the Overload needs a lambda for each alternative of WorkspaceCommand, so
  // adding an alternative without one fails to compile.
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
  // Of the channel commands only List receives the session identity.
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

bool is_client_hook(const Commands& command) {
  // Only these three count as hooks; InstallManagedCodexHook and every other command report a
  // refused identity as an error.
  return std::holds_alternative<cmd::HookRewrite>(command) ||
         std::holds_alternative<cmd::HookAuthorize>(command) ||
         std::holds_alternative<cmd::HookSync>(command);
}

// Every command goes to its subsystem's function with its struct; the
// identity goes only to the commands that act for a session.
Status run_command(const OptIdentity& id, const Commands& command) {
  // The identity is captured by reference only in the lambdas whose handlers take it; a
  // reset-local run gets std::nullopt here.
  return std::visit(
      Overload{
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
          [](const cmd::Mirror& c) { return cmd_mirror_forget(std::get<mirror_cmd::Forget>(c.sub)); },
          [](const cmd::Audit& c) { return cmd_audit(c); },
          [](const cmd::HookRewrite& c) { return cmd_hook_rewrite(c); },
          [](const cmd::HookAuthorize& c) { return cmd_hook_authorize(c); },
          [](const cmd::HookSync& c) { return cmd_hook_sync(c); },
          [](const cmd::InstallManagedCodexHook& c) { return cmd_install_managed_codex_hook(c); },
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
  // Each pass asks only for the room left under the cap: with 1,000 bytes left, want is 1,000, so
  // input never exceeds the limit. A short read means end of file or an error, and ferror tells
  // them apart. Reaching the cap ends the loop with read_ok still true.
  while (input.size() < kProbeInputLimit) {
    std::size_t want = std::min(buf.size(), kProbeInputLimit - input.size());
    std::size_t n = std::fread(buf.data(), 1, want, in);
    input.append(buf.data(), n);
    if (n < want) {
      read_ok = !std::ferror(in);
      break;
    }
  }
  ProbeAnswer answer;
  // The && chain means resumable is called only on input that was read without error and is valid
  // UTF-8.
  answer.resume_ok = read_ok && utf8::valid(input) && resumable(input);
  answer.build_id = executable_digest();
  answer.version = build::kVersion;
  answer.protocols.assign(std::begin(kProtocolVersions), std::end(kProtocolVersions));
  answer.surface = surface;
  // The single JSON line gets its newline here, as the declaration promises.
  return encode_probe_answer(answer) + "\n";
}

Status dispatch_command(const IdentityOptions& options, const Commands& command) {
  // Reset-local runs before identity options are consulted, so neither identity resolution nor the
  // transcript check can stop it.
  if (std::holds_alternative<cmd::ResetLocal>(command)) return run_command(std::nullopt, command);
  if (auto* m = std::get_if<cmd::Mcp>(&command)) {
    if (m->handoff_probe) {
      // The probe reads stdin up to the cap, writes and flushes its answer, and returns success
      // without resolving an identity; the other Mcp fields go unused on this path.
      const std::string answer = handoff_probe_answer(stdin, tool_surface_id(), handoff_resumable);
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
      return {};
    }
  }
  // Only status, open and a background sync resolve the identity with an unreadable transcript
  // tolerated.
  auto check =
      tolerates_unreadable_transcript(command) ? TranscriptCheck::Tolerated : TranscriptCheck::Required;
  auto identity = resolve_identity(options, check);
  // A client reads a failing hook as blocking the tool call or the turn's
  // end: a hook line the identity check refuses ends quietly instead.
  if (!identity && is_client_hook(command)) return {};
  // On any other refusal the command function never runs and the identity error is the result.
  if (!identity) return std::unexpected(identity.error());
  return run_command(*identity, command);
}

}  // namespace korvel
