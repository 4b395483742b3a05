/*
 * Starts a candidate executable as a handoff probe in its own process group, feeds it the handoff
 * bytes on its input, and collects its output up to a cap. probe_candidate loops until the child
 * exits or the deadline passes. In each round it writes what the pipe accepts, drains output,
 * checks for exit, and then polls briefly. Once the child has started, its group is killed and the
 * child reaped before any result is judged, and only the first output line is parsed as the
 * answer. check_probe_answer then compares that answer with what the caller validated and
 * negotiated, and returns the first mismatch as text.
 */
#include "doorway/probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "doorway/tool.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Caps each poll, so an exit is noticed within about this long even when no pipe event arrives.
constexpr auto kLongestWait = std::chrono::milliseconds(50);
constexpr std::size_t kReadSize = 4096;

// The first line of the output as text: up to the first line feed, one
// carriage return before it dropped.
std::string first_line(const std::string& output) {
  std::string text = utf8::sanitize(output);
  if (auto lf = text.find('\n'); lf != std::string::npos) {
    text.resize(lf);
    // Only one carriage return is dropped; output without a line feed is returned whole.
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

}  // namespace

// Reads until the pipe would block, ends or passes the cap. A read error other than EINTR or
// would-block ends reading the same way end of file does, and once done is set, later calls return
// at once.
void drain_probe_output(std::string& output, bool& done, int fd, std::size_t cap) {
  if (done || fd < 0) return;
  char buf[kReadSize];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      done = true;
      return;
    }
    output.append(buf, static_cast<std::size_t>(n));
    // The cap is checked after appending, so output can exceed it by up to one read: with cap
    // 4096, up to 8192 bytes.
    if (output.size() > cap) {
      done = true;
      return;
    }
  }
}

std::expected<ProbeAnswer, ProbeFailure> probe_candidate(const std::string& candidate,
                                                         std::string_view handoff,
                                                         const ProbeLimits& limits) {
  // The deadline is fixed before spawning, so start-up time counts against it.
  const auto deadline = Clock::now() + limits.deadline;
  auto child = spawn_group_child(candidate, {"mcp", "--handoff-probe"});
  if (!child)
    return std::unexpected(
        ProbeFailure{ProbeFailure::Kind::NotRun, "cannot start the candidate: " + child.error().message()});

  std::string output;
  bool done = false;
  std::size_t written = 0;
  bool timed_out = false;
  for (;;) {
    if (child->input) {
      // Each write is bounded to INT_MAX bytes. For an empty handoff, want is zero and the input
      // is closed in the first round.
      const std::size_t want = std::min<std::size_t>(handoff.size() - written, INT_MAX);
      const ssize_t n = want ? ::write(child->input.get(), handoff.data() + written, want) : 0;
      if (n > 0) written += static_cast<std::size_t>(n);
      // A full pipe is tried again next round; a child that stopped
      // reading gets no more.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) child->input.reset();
      // Closing the input after the last byte gives the child end of file.
      if (written == handoff.size()) child->input.reset();
    }
    drain_probe_output(output, done, child->output.get(), limits.output_cap);
    // A failed exit check counts as not exited, so the loop then ends only by exit or by the
    // deadline.
    auto exited = child_has_exited(child->pid);
    if (exited && *exited) {
      // A last drain picks up what the child wrote just before it ended.
      drain_probe_output(output, done, child->output.get(), limits.output_cap);
      break;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      timed_out = true;
      break;
    }
    // For example, with 20 ms left the wait is 20 ms; with 0.4 ms left the cast gives 0 and the
    // floor makes it 1 ms.
    const auto wait =
        std::max(std::chrono::milliseconds(1),
                 std::min(kLongestWait, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    pollfd fds[2];
    nfds_t count = 0;
    if (child->input) fds[count++] = pollfd{child->input.get(), POLLOUT, 0};
    // Output is polled only while reading continues; with no descriptors, poll just sleeps for the
    // wait.
    if (child->output && !done) fds[count++] = pollfd{child->output.get(), POLLIN, 0};
    ::poll(fds, count, static_cast<int>(wait.count()));
  }

  // The group outlives an exited child until it is reaped, so this also
  // ends whatever the candidate started.
  kill_process_group(child->pid);
  auto end = reap_child(child->pid);
  child->input.reset();
  child->output.reset();
  // Results are judged in this order: a failed wait, the timeout, a signal, a non-zero status, and
  // then the answer. A timed-out child was killed, so the timeout is reported rather than its
  // signal.
  if (!end)
    return std::unexpected(
        ProbeFailure{ProbeFailure::Kind::NotRun, "cannot wait for the probe: " + end.error().message()});
  if (timed_out) return std::unexpected(ProbeFailure{ProbeFailure::Kind::TimedOut, ""});
  if (end->signaled)
    return std::unexpected(
        ProbeFailure{ProbeFailure::Kind::NotRun, "the candidate's probe was ended by a signal"});
  if (end->status != 0)
    return std::unexpected(ProbeFailure{ProbeFailure::Kind::Unanswered,
                                        "the candidate's probe ended with status " +
                                            std::to_string(end->status) + " and no accepted answer"});
  auto answer = parse_probe_answer(first_line(output));
  if (!answer)
    return std::unexpected(
        ProbeFailure{ProbeFailure::Kind::Unanswered, "the candidate answered no handoff probe"});
  return std::move(*answer);
}

bool answer_supports_protocol(const std::vector<std::string>& protocols, std::string_view version) {
  return std::find(protocols.begin(), protocols.end(), version) != protocols.end();
}

std::optional<std::string> check_probe_answer(const ProbeAnswer& answer, std::string_view validated_hash,
                                              const std::optional<std::string>& negotiated) {
  // The five checks run in this order, and only the first mismatch is reported; nullopt means
  // every check passed.
  if (answer.handoff != kHandoffFormat)
    return "the candidate accepts handoff format " + std::to_string(answer.handoff) + ", not " +
           std::to_string(kHandoffFormat);
  if (!answer.resume_ok) return "the candidate's decoder refused the handoff";
  if (answer.build_id != validated_hash) return "the candidate's self-hash is not the validated hash";
  if (answer.surface != tool_surface_id())
    return "the candidate's tool surface differs from what the client holds";
  // With no negotiated version, protocol support is not checked.
  if (negotiated && !answer_supports_protocol(answer.protocols, *negotiated))
    return "the candidate does not support the negotiated protocol version " + *negotiated;
  return std::nullopt;
}

}  // namespace korvel
