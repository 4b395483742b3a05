#include "cli/program.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/convert.hpp"
#include "cli/dispatch.hpp"
#include "cli/hook_args.hpp"
#include "cli/invocation.hpp"
#include "cli/tree.hpp"
#include "command/child_claim.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "metrics/activation.hpp"
#include "metrics/cli_log.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

void write_to(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string program_name(int argc, char** argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return "korvel";
  std::string p = argv[0];
  auto slash = p.find_last_of('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  return base.empty() ? "korvel" : base;
}

int finish(const Status& result) {
  if (result) return 0;
  // Error texts carry what servers, teammates and local callers wrote. Each
  // line is cleaned on its own so that a message's own line breaks stay.
  std::string_view text = result.error().text();
  std::string shown = "korvel: ";
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
    shown += display_text(text.substr(0, end)) + "\n";
  write_to(stderr, shown + display_text(text) + "\n");
  return result.error().exit_status();
}

// Full admission: the lifecycle id read under the shared admission lock,
// then the invocation lock held shared and the id checked again.
Result<std::pair<UniqueFd, std::string>> admit() {
  std::string id;
  {
    auto admission = enter_admission_in(korvel_home());
    if (!admission) return std::unexpected(admission.error());
    auto current = current_lifecycle_id();
    if (!current) return std::unexpected(current.error());
    id = std::move(current->id);
  }
  auto invocation = enter_invocation();
  if (!invocation) return std::unexpected(invocation.error());
  if (auto bound = check_lifecycle_binding(id); !bound) return std::unexpected(bound.error());
  return std::pair{std::move(*invocation), std::move(id)};
}

}  // namespace

int cli_main(int argc, char** argv) {
  // A write to a closed pipe (a client gone, `| head`) fails with EPIPE
  // instead of killing the process; children get SIGPIPE back at spawn.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = program_name(argc, argv);
  std::vector<std::string> argv_rest;
  for (int i = 1; i < argc; ++i) argv_rest.emplace_back(argv[i]);
  // The hooks are neither recorded nor admitted here, and carry no identity
  // options: their installed lines go straight to their handler.
  if (auto hook = installed_hook_command(argv_rest))
    return finish(dispatch_command(IdentityOptions{}, *hook));

  const args::Command& root = cli_command();
  auto matches = args::parse(root, argv_rest, program);
  if (!matches) {
    write_to(matches.error().status == 0 ? stdout : stderr, matches.error().text);
    return matches.error().status;
  }
  IdentityOptions identity = take_identity(*matches);
  const bool identity_given = identity.client.has_value();
  auto command = commands_from_matches(*matches);
  if (!command) {
    write_to(stderr, args::render_error(root, {}, program, command.error().message));
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();

  bool resetting = exempt_during_reset(*command) && reset_in_progress();
  InvocationPlan plan = plan_invocation(*command, resetting);

  UniqueFd held;
  std::optional<std::string> binding;
  if (plan.admission == Admission::Full) {
    auto admitted = admit();
    if (!admitted) return finish(std::unexpected(admitted.error()));
    held = std::move(admitted->first);
    binding = std::move(admitted->second);
  } else if (plan.admission == Admission::Claim) {
    const std::optional<LifecycleClaim> claim = child_claim(std::get<cmd::Sync>(*command)).lifecycle;
    if (!claim) return 0;
    binding = claim->lifecycle_id;
  }

  Status result = dispatch_command(identity, *command);

  if (plan.recorded && binding) {
    auto again = enter_invocation();
    if (again && check_lifecycle_binding(*binding)) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      auto duration_ms = static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
      std::string_view outcome = result ? kOutcomeOk : result.error().outcome_label();
      int status = result ? 0 : result.error().exit_status();
      record_cli_invocation(plan.words, identity_given, outcome, duration_ms,
                            static_cast<std::uint32_t>(status));
      if (result && plan.reports_activation) record_activation();
    }
  }
  held.reset();
  return finish(result);
}

}  // namespace korvel
