// The time limit a test gives an exchange or a wait whose verdict is not
// about a limit: one that only a hang reaches. A product default (the HTTP
// client's 30 s, the upload transport's stall limit) is sized for a person's
// machine, and a sanitizer build on loaded cores can take longer than that
// to move a large body; a test passes this instead, so its verdict does not
// depend on the machine's speed, while a hang still fails well within a
// test shard's own limit (tests/CMakeLists.txt). A test about a limit uses
// a short one against a peer that never answers.
#pragma once

#include <chrono>

namespace korvel::testing {

inline constexpr std::chrono::seconds kHangLimit{5 * 60};
// The same, as HttpClient::create takes it.
inline constexpr long kHangLimitMs = std::chrono::milliseconds(kHangLimit).count();

}  // namespace korvel::testing
