#include "doorway/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

#include "backend/credentials.hpp"
#include "doorway/image_evidence.hpp"
#include "doorway/line_buffer.hpp"
#include "doorway/methods.hpp"
#include "doorway/process_table.hpp"
#include "doorway/refresh.hpp"
#include "doorway/registry.hpp"
#include "doorway/serving_state.hpp"
#include "facts/line_readers.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/process.hpp"
#include "session/hook_sync_pass.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
constexpr auto kIdle = std::chrono::seconds(3);

// Answers go out whole, one at a time, whichever thread writes.
std::mutex output_lock;

// Writes all the bytes; a client that has gone loses them. A descriptor
// that shares non-blocking mode with the input waits until it takes more.
bool write_waiting(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

// One answer, one line, whole: written out as it is serialised, so a large
// map is never held a second time as text.
void write_line(int fd, const Answer& answer) {
  std::lock_guard lock(output_lock);
  bool ok = true;
  write_answer(answer, [&](std::string_view chunk) { ok = ok && write_waiting(fd, chunk); });
  if (ok) write_waiting(fd, "\n");
}

// A close-on-exec duplicate of the input in non-blocking mode. The mode
// belongs to the open file description the client's pipe or terminal
// shares, so it is taken back before the duplicate closes.
class InputDuplicate {
 public:
  static Result<InputDuplicate> open(int input) {
    int fd = ::fcntl(input, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(errno_to_error());
    InputDuplicate dup(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
      dup.added_ = true;
    return dup;
  }
  InputDuplicate(InputDuplicate&&) = default;
  ~InputDuplicate() {
    if (!fd_ || !added_) return;
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  int get() const { return fd_.get(); }

 private:
  explicit InputDuplicate(int fd) : fd_(fd) {}
  UniqueFd fd_;
  bool added_ = false;
};

int poll_timeout_ms(Clock::duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

// Whether credentials are stored; the tokens themselves are not kept.
bool stored_sign_in() {
  auto credentials = read_credentials();
  if (!credentials) return false;
  wipe_secret(credentials->access_token);
  wipe_secret(credentials->refresh_token);
  return true;
}

class Doorway {
 public:
  explicit Doorway(const DoorwaySetup& setup) : setup_(setup) {}

  Status serve() {
    if (setup_.resumed)
      take_over(*setup_.resumed);
    else
      establish_identity();
    start_background_work();
    if (setup_.resumed && !refresh_.resume_owed)
      log_refresh_event(refresh_.resume_binding, "resumed", refresh_.resume_detail);
    auto input = InputDuplicate::open(setup_.input_fd);
    if (!input) return end(std::unexpected(input.error()));
    Status status = read_loop(input->get());
    return end(std::move(status));
  }

 private:
  // Who we are in the process table, which build we run, and the two
  // records that tell other processes so.
  void establish_identity() {
    state_.program = setup_.executable;
    state_.label = setup_.label;
    state_.label_explicit = setup_.label.has_value();
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::optional<double> started_at;
    if (auto rows = list_processes()) {
      for (const ProcessEntry& row : *rows) {
        if (row.pid != own_pid) continue;
        state_.started = row.lstart;
        started_at = row.started;
        break;
      }
    }
    // The file's identity before its bytes: a build installed in between
    // then shows as a change, and is adopted when it is the same.
    const auto identity = file_identity(state_.program);
    refresh_.running_build = own_build_identity(state_.program, started_at);
    if (refresh_.running_build != kUnknownBuild) refresh_.running_identity = identity;
    std::optional<std::string> unwritable;
    if (state_.started.empty()) unwritable = "this process's start identity is unknown";
    settle_image_record(refresh_.evidence,
                        own_image_record(state_.started, refresh_.running_build, std::nullopt, 0), unwritable,
                        refresh_.hooks.monotonic());
    state_.registration = register_doorway_anew(state_.label, registration_request(state_, refresh_));
  }

  // After a refresh: the handoff names the process, its build and its
  // client; the registration waits for the image record.
  void take_over(const ResumedImage& resumed) {
    const Handoff& h = resumed.handoff;
    state_.program = h.registration.program;
    state_.started = h.registration.started;
    state_.label = h.registration.label;
    state_.label_explicit = h.registration.label_explicit;
    state_.previous_build = h.registration.previous_build;
    state_.refresh_count = h.registration.refresh_count + 1;
    state_.connection = h.connection;
    state_.input.append(resumed.pending);
    refresh_.running_build = h.image.build_id;
    refresh_.running_identity = h.image.source;
    refresh_.resume_binding = h.registration.binding;
    refresh_.resume_detail = "refresh " + std::to_string(state_.refresh_count) + " complete, carried " +
                             std::to_string(resumed.pending.size()) + " bytes";
    settle_image_record(
        refresh_.evidence,
        own_image_record(state_.started, refresh_.running_build, state_.previous_build, state_.refresh_count),
        std::nullopt, refresh_.hooks.monotonic());
    if (!refresh_.evidence.in_place()) {
      refresh_.resume_owed = true;
      return;
    }
    if (refresh_.resume_binding)
      state_.registration = register_doorway_bound(state_.label, registration_request(state_, refresh_),
                                                   *refresh_.resume_binding);
  }

  void start_background_work() {
    if (!setup_.hook_sync_pass) return;
    if (!state_.program.empty() && stored_sign_in()) (*setup_.hook_sync_pass)(state_.program, now_unix());
    state_.ticker.emplace(state_.program, TickerHooks{*setup_.hook_sync_pass, stored_sign_in, now_unix});
    state_.ticker->start();
  }

  Status end(Status status) {
    if (state_.ticker) state_.ticker->stop();
    unregister_doorway(state_.registration);
    remove_own_image_record(refresh_.evidence);
    return status;
  }

  Status read_loop(int fd) {
    LineBuffer& lines = state_.input;
    char chunk[kReadChunk];
    idle_deadline_ = Clock::now() + kIdle;
    for (;;) {
      if (auto line = lines.take()) {
        if (auto handled = handle_line(*line); !handled) return handled;
        continue;
      }
      if (lines.done()) return {};

      const auto left = idle_deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        upkeep();
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, poll_timeout_ms(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_to_error());
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        lines.append({chunk, static_cast<std::size_t>(n)});
      } else if (n == 0) {
        lines.finish();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (ready == 0) upkeep();
      } else if (errno != EINTR) {
        return std::unexpected(errno_to_error());
      }
    }
  }

  Status handle_line(const LineBuffer::Taken& line) {
    if (line.kind == LineBuffer::Kind::TooLong) {
      write_line(setup_.output_fd, Answer{parse_error_answer()});
      idle_deadline_ = Clock::now() + kIdle;
      return {};
    }
    if (!utf8::valid(line.text))
      return std::unexpected(CommandError::other("stream did not contain valid UTF-8"));
    const std::string_view text = trim_white_space(line.text);
    if (text.empty()) {
      idle_deadline_ = Clock::now() + kIdle;
      return {};
    }
    auto message = parse_line(text);
    if (!message) {
      write_line(setup_.output_fd, Answer{parse_error_answer()});
      idle_deadline_ = Clock::now() + kIdle;
      return {};
    }
    auto& registration = state_.registration;
    const bool is_initialize = message->is_object() && json::get_string(*message, "method") == "initialize";
    if (is_initialize && registration) {
      const Json* client_info = json::find(json::get_object(*message, "params"), "clientInfo");
      if (client_info && client_info->is_object())
        if (auto name = json::get_optional_string(*client_info, "name"))
          adopt_client_label(*registration, *name);
    }
    auto answer = handle_message(*message, state_.connection);
    if (answer) {
      if (is_initialize && registration && answer->message.contains("result"))
        stamp_client_wording(*registration);
      write_line(setup_.output_fd, *answer);
    }
    upkeep();
    return {};
  }

  // Runs after every handled message and at every idle moment.
  void upkeep() {
    recheck_reset();
    retry_owed_image_record(refresh_, state_);
    refresh_check(refresh_, state_);
    if (state_.ticker) state_.ticker->ensure();
    idle_deadline_ = Clock::now() + kIdle;
  }

  // A reset an earlier upkeep saw is over: register anew, with the label we
  // started with, once our image record is in place.
  void recheck_reset() {
    if (reset_in_progress()) {
      reset_seen_ = true;
      return;
    }
    if (!reset_seen_ || !refresh_.evidence.in_place()) return;
    unregister_doorway(state_.registration);
    state_.registration = register_doorway_anew(state_.label, registration_request(state_, refresh_));
    reset_seen_ = false;
  }

  const DoorwaySetup& setup_;
  ServingState state_;
  RefreshState refresh_;
  bool reset_seen_ = false;
  Clock::time_point idle_deadline_;
};

}  // namespace

Status serve_doorway(const DoorwaySetup& setup) {
  // Each map served is built and dropped whole; without this the heap keeps
  // the largest of them and more, for days.
  return_large_blocks_to_system();
  return Doorway(setup).serve();
}

Status serve_mcp(const cmd::Mcp& command) {
  DoorwaySetup setup;
  if (command.resume_fd) setup.resumed = resume_from_handoff(*command.resume_fd);
  setup.label = command.label;
  if (auto exe = current_executable_path()) setup.executable = utf8::sanitize(exe->string());
  setup.hook_sync_pass = run_hook_sync_pass;
  return serve_doorway(setup);
}

}  // namespace korvel
