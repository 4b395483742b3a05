// What the program main decides about one invocation before it runs: the
// words that name it in log/cli.jsonl, whether it is recorded, whether a
// success reports activation, and how it is admitted.
#pragma once

#include <string>
#include <vector>

#include "command/commands.hpp"

namespace korvel {

enum class Admission {
  Full,   // admission lock, lifecycle id, invocation lock, binding check
  Claim,  // a background sync bound to the claim on its command line
  None,   // nothing locked, never recorded
};

struct InvocationPlan {
  std::vector<std::string> words;
  bool recorded = false;
  bool reports_activation = false;
  Admission admission = Admission::None;
};

// True for the commands that run without admission while a reset is in
// progress: status, open, engagement and doctor.
bool exempt_during_reset(const Commands& command);

InvocationPlan plan_invocation(const Commands& command, bool reset_in_progress);

}  // namespace korvel
