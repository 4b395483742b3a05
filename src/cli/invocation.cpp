/*
 * Decides, for each parsed command, how the program main logs and admits it. label_of visits the
 * command variant once and returns its log words and two flags, and a command's own dry-run option
 * often switches those flags off. plan_invocation copies the result into an InvocationPlan. It
 * then picks the admission from the recorded flag, the reset state, whether the command is a
 * background sync, and one uninstall case.
 */
#include "cli/invocation.hpp"

#include "cli/overload.hpp"

namespace korvel {
namespace {

// words names the command in the log and is empty for the unrecorded hooks and mcp; recorded says
// whether the run is logged; activation says whether a success reports activation.
struct Label {
  std::vector<std::string> words;
  bool recorded;
  bool activation;
};

// The name of a group's chosen subcommand.
template <typename Group>
std::string sub_name(const Group& sub) {
  return std::visit([](const auto& c) { return std::string(c.kName); }, sub);
}

// Every Commands alternative has its own lambda, so the visit fails to compile if an alternative
// is added without one.
Label label_of(const Commands& command) {
  return std::visit(
      Overload{
          [](const cmd::ResetLocal&) {
            return Label{{"reset-local"}, false, false};
          },
          [](const cmd::Login&) {
            return Label{{"login"}, true, true};
          },
          [](const cmd::Logout&) {
            return Label{{"logout"}, true, false};
          },
          [](const cmd::Whoami&) {
            return Label{{"whoami"}, true, true};
          },
          [](const cmd::Workspace& w) {
            std::string sub = sub_name(w.sub);
            if (auto* d = std::get_if<workspace_cmd::Delete>(&w.sub))
              return Label{{"workspace", sub}, !d->dry_run, !d->dry_run};
            bool use = std::holds_alternative<workspace_cmd::Use>(w.sub);
            // `workspace use` is recorded but reports no activation; every other workspace
            // subcommand reports both.
            return Label{{"workspace", sub}, true, !use};
          },
          [](const cmd::Channel& c) {
            std::string sub = sub_name(c.sub);
            if (auto* d = std::get_if<channel_cmd::Delete>(&c.sub))
              return Label{{"channel", sub}, !d->dry_run, !d->dry_run};
            return Label{{"channel", sub}, true, true};
          },
          [](const cmd::Invite&) {
            return Label{{"invite"}, true, true};
          },
          [](const cmd::Accept&) {
            return Label{{"accept"}, true, true};
          },
          [](const cmd::Join&) {
            return Label{{"join"}, true, true};
          },
          [](const cmd::Leave&) {
            return Label{{"leave"}, true, true};
          },
          [](const cmd::Session& s) {
            return Label{{"session", sub_name(s.sub)}, true, true};
          },
          [](const cmd::Sync& s) {
            std::vector<std::string> words{"sync"};
            if (s.background) words.emplace_back("background");
            return Label{std::move(words), !s.dry_run, !s.dry_run};
          },
          [](const cmd::Status&) {
            return Label{{"status"}, true, true};
          },
          [](const cmd::Open&) {
            return Label{{"open"}, true, false};
          },
          [](const cmd::Install& i) {
            return Label{{"install"}, !i.dry_run, false};
          },
          [](const cmd::Uninstall& u) {
            if (!u.all) return Label{{"uninstall"}, !u.dry_run, false};
            // `uninstall --all` is recorded only for the target user's own part, without
            // --purge-local and without --dry-run; the purging part is unrecorded here and gets
            // its admission in plan_invocation instead.
            return Label{{"uninstall", "all"}, u.as_target_user && !u.purge_local && !u.dry_run, false};
          },
          [](const cmd::Mirror&) {
            return Label{{"mirror", "forget"}, true, false};
          },
          [](const cmd::Audit&) {
            return Label{{"audit"}, true, true};
          },
          [](const cmd::HookRewrite&) {
            return Label{{}, false, false};
          },
          [](const cmd::HookAuthorize&) {
            return Label{{}, false, false};
          },
          [](const cmd::HookSync&) {
            return Label{{}, false, false};
          },
          [](const cmd::InstallManagedCodexHook&) {
            return Label{{"install-managed-codex-hook"}, true, false};
          },
          [](const cmd::Mcp&) {
            return Label{{}, false, false};
          },
          [](const cmd::Engagement&) {
            return Label{{"engagement"}, true, false};
          },
          [](const cmd::Doctor&) {
            return Label{{"doctor"}, true, false};
          },
      },
      command);
}

}  // namespace

bool exempt_during_reset(const Commands& c) {
  return std::holds_alternative<cmd::Status>(c) || std::holds_alternative<cmd::Open>(c) ||
         std::holds_alternative<cmd::Engagement>(c) || std::holds_alternative<cmd::Doctor>(c);
}

// Example: `status` while a reset runs is recorded with admission None, and with no reset it gets
// Full. `sync --background` gets Claim whether or not it is a dry run, because the background test
// comes first on both paths.
InvocationPlan plan_invocation(const Commands& command, bool reset_in_progress) {
  Label label = label_of(command);
  InvocationPlan plan{std::move(label.words), label.recorded, label.activation, Admission::None};
  auto* sync = std::get_if<cmd::Sync>(&command);
  bool background = sync && sync->background;
  if (plan.recorded) {
    if (background)
      plan.admission = Admission::Claim;
    else if ((reset_in_progress && exempt_during_reset(command)) ||
             std::holds_alternative<cmd::InstallManagedCodexHook>(command))
      plan.admission = Admission::None;
    else
      plan.admission = Admission::Full;
    return plan;
  }
  // This is the only way an unrecorded command gets Full: `uninstall --all --purge-local
  // --as-target-user` without --dry-run, which label_of leaves unrecorded because of
  // --purge-local.
  auto* u = std::get_if<cmd::Uninstall>(&command);
  if (u && u->all && u->purge_local && u->as_target_user && !u->dry_run)
    plan.admission = Admission::Full;
  else if (background)
    plan.admission = Admission::Claim;
  return plan;
}

}  // namespace korvel
