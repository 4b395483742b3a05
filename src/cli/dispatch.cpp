#include "cli/dispatch.hpp"

#include <fstream>
#include <vector>

#include "build_settings.hpp"
#include "cli/handlers.hpp"
#include "cli/identity.hpp"
#include "cli/overload.hpp"
#include "hooks/cmd_hook_authorize.hpp"
#include "hooks/cmd_hook_rewrite.hpp"
#include "platform/process.hpp"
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
  std::ifstream in(*exe, std::ios::binary);
  if (!in) return "unknown";
  Hasher h = Hasher::sha256();
  std::vector<char> buf(kHashChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return "unknown";
  return h.finish_hex();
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
    return cmd_uninstall(u.target.value_or(""), u.purge_local);
  }
  if (u.as_target_user) {
    if (u.dry_run)
      return std::unexpected(CommandError::usage(
          "--as-target-user is the administrator's plumbing and has no dry run; `korvel uninstall --all "
          "--dry-run` prints the plan."));
    return uninstall_all_clients(u.purge_local);
  }
  return cmd_uninstall_all(product_removal_paths(), u.user, u.purge_local, u.dry_run);
}

Status run_workspace(const WorkspaceCommand& w) {
  namespace ws = workspace_cmd;
  return std::visit(
      Overload{
          [](const ws::Create& c) { return cmd_workspace_create(c.name, c.json); },
          [](const ws::List& c) { return cmd_workspace_list(c.json); },
          [](const ws::Use& c) {
            return c.none ? cmd_workspace_use_none(c.json) : cmd_workspace_use(c.name.value_or(""), c.json);
          },
          [](const ws::Members& c) { return cmd_workspace_members(c.workspace, c.json); },
          [](const ws::Storage& c) { return cmd_workspace_storage(c.workspace, c.json); },
          [](const ws::Freeze& c) { return cmd_workspace_freeze(c.workspace, c.json); },
          [](const ws::Unfreeze& c) { return cmd_workspace_unfreeze(c.workspace, c.json); },
          [](const ws::Export& c) { return cmd_workspace_export(c.workspace, c.json); },
          [](const ws::Leave& c) { return cmd_workspace_leave(c.workspace, c.json); },
          [](const ws::Delete& c) {
            return cmd_workspace_delete(c.workspace, c.confirm, c.export_, c.dry_run, c.json);
          },
          [](const ws::Join& c) { return cmd_workspace_join(c.token, c.json); },
      },
      w);
}

Status run_channel(const OptIdentity& id, const ChannelCommand& ch) {
  namespace cc = channel_cmd;
  return std::visit(
      Overload{
          [](const cc::Create& c) { return cmd_channel_create(c.name, c.intent, c.workspace, c.json); },
          [](const cc::Intent& c) { return cmd_channel_intent(c.name, c.text, c.workspace, c.json); },
          [&id](const cc::List& c) { return cmd_channel_list(id, c.workspace, c.archived, c.json); },
          [](const cc::Archive& c) { return cmd_channel_archive(c.name, c.workspace, c.json); },
          [](const cc::Unarchive& c) { return cmd_channel_unarchive(c.name, c.workspace, c.json); },
          [](const cc::Delete& c) { return cmd_channel_delete(c.name, c.confirm, c.dry_run, c.workspace, c.json); },
      },
      ch);
}

Status run_command(const OptIdentity& id, const Commands& command) {
  return std::visit(
      Overload{
          [](const cmd::ResetLocal& c) {
            return cmd_reset_local(c.mode, c.user, c.user_home, c.state_home, c.journal, c.reset_id);
          },
          [](const cmd::Login& c) { return cmd_login(c.email); },
          [](const cmd::Logout&) { return cmd_logout(); },
          [](const cmd::Whoami& c) { return cmd_whoami(c.json); },
          [](const cmd::Workspace& c) { return run_workspace(c.sub); },
          [&id](const cmd::Channel& c) { return run_channel(id, c.sub); },
          [&id](const cmd::Invite& c) {
            return cmd_invite(id, c.email, c.link, c.list, c.revoke, c.workspace, c.json);
          },
          [](const cmd::Accept& c) { return cmd_accept(c.url_or_token, c.json); },
          [&id](const cmd::Join& c) { return cmd_join(id, c.channel, c.workspace, c.json); },
          [&id](const cmd::Leave& c) { return cmd_leave(id, c.channel, c.workspace, c.json); },
          [](const cmd::Session& c) {
            return std::visit(Overload{
                                  [](const session_cmd::List& s) { return cmd_session_list(s.json); },
                                  [](const session_cmd::Unlink& s) {
                                    return cmd_session_unlink(s.session, s.source, s.channel, s.workspace, s.json);
                                  },
                              },
                              c.sub);
          },
          [&id](const cmd::Sync& c) {
            return cmd_sync(id, c.channel, c.dry_run, c.json, c.background, c.delay, c.claim_due, c.continuation,
                            c.claimed_at, c.lifecycle);
          },
          [&id](const cmd::Status& c) { return cmd_status(id, c.json); },
          [&id](const cmd::Open& c) { return cmd_open(id, c.json); },
          [](const cmd::Install& c) { return cmd_install(c.target, c.dry_run, c.managed_hook); },
          [](const cmd::Uninstall& c) { return run_uninstall(c); },
          [](const cmd::Mirror& c) {
            const auto& f = std::get<mirror_cmd::Forget>(c.sub);
            return cmd_mirror_forget(f.channel_id, f.json);
          },
          [](const cmd::Audit& c) { return cmd_audit(c.workspace, c.limit, c.json); },
          [](const cmd::HookRewrite& c) { return cmd_hook_rewrite(c); },
          [](const cmd::HookAuthorize& c) { return cmd_hook_authorize(c); },
          [](const cmd::HookSync& c) { return cmd_hook_sync(c.target, c.min_interval_secs); },
          [](const cmd::InstallManagedCodexHook&) { return cmd_install_managed_codex_hook(); },
          [](const cmd::Mcp& c) { return serve_mcp(c.label, c.resume_fd); },
          [](const cmd::Engagement& c) { return run_engagement(c.json); },
          [](const cmd::Doctor& c) { return run_doctor(c.json, c.bundle); },
      },
      command);
}

}  // namespace

std::string handoff_probe_answer(std::FILE* in) {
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
  bool resume_ok = read_ok && utf8::valid(input) && handoff_resumable(input);

  OrderedJson answer = OrderedJson::object();
  answer["handoff"] = 1;
  answer["resume_ok"] = resume_ok;
  answer["build_id"] = executable_digest();
  answer["version"] = build::kVersion;
  answer["protocols"] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  answer["surface"] = tool_surface_id();
  return json::dump_compact(answer) + "\n";
}

Status dispatch_command(const IdentityOptions& options, const Commands& command) {
  if (std::holds_alternative<cmd::ResetLocal>(command)) return run_command(std::nullopt, command);
  if (auto* m = std::get_if<cmd::Mcp>(&command); m && m->handoff_probe) {
    std::string line = handoff_probe_answer(stdin);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  auto check = tolerates_unreadable_transcript(command) ? TranscriptCheck::Tolerated : TranscriptCheck::Required;
  auto identity = resolve_identity(options, check);
  if (!identity) return std::unexpected(identity.error());
  return run_command(*identity, command);
}

}  // namespace korvel
