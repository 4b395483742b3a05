// Asking a candidate build whether it would take over: run it once as
// `mcp --handoff-probe` with the handoff on its input, read its one-line
// answer, and check that answer against what this doorway knows.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorway/handoff.hpp"

namespace korvel {

struct ProbeFailure {
  enum class Kind {
    TimedOut,    // still running at the deadline
    NotRun,      // not started, not waited for, or ended by a signal
    Unanswered,  // exited without an acceptable answer
  };
  Kind kind = Kind::NotRun;
  std::string message;  // empty for TimedOut
};

struct ProbeLimits {
  std::chrono::milliseconds deadline{5000};  // from the start, monotonic
  std::size_t output_cap = 1u << 20;         // output kept past this is not read
};

// Runs candidate (also its argument zero) with "mcp --handoff-probe" in a
// group of its own, feeds it handoff and decodes the first line it prints.
// Every probe's group is killed and the child reaped before this returns.
std::expected<ProbeAnswer, ProbeFailure> probe_candidate(const std::string& candidate,
                                                         std::string_view handoff,
                                                         const ProbeLimits& limits = {});

// Reads what the descriptor holds now into output, in reads of 4096 bytes,
// without blocking; sets done at its end, on a read error, or once output
// holds more than cap. Nothing when done is set or fd is below 0.
void drain_probe_output(std::string& output, bool& done, int fd, std::size_t cap = 1u << 20);

// Accepted (nullopt) or the first refusal: the format, the decoder's
// verdict, the build id (byte for byte), this build's tool surface, and the
// negotiated protocol version when there is one.
std::optional<std::string> check_probe_answer(const ProbeAnswer& answer, std::string_view validated_hash,
                                              const std::optional<std::string>& negotiated);

// Whether any entry equals version byte for byte.
bool answer_supports_protocol(const std::vector<std::string>& protocols, std::string_view version);

}  // namespace korvel
