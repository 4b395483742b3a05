/*
 * Carries out a doorway's self-refresh. refresh_check compares the installed program's identity
 * with the running, refused and deferred ones and, when a try is due, calls attempt. attempt opens
 * the program and copies it into a per-attempt staging directory while hashing it. It then writes
 * the handoff to an unlinked file, probes the staged copy with it, marks the image evidence and
 * execs the copy with the handoff descriptor. A Deferred end is retried after a backoff, a Refused
 * one skips that file until it changes, and an Adopted one means the installed bytes are the build
 * already running. record_refresh_state and log_refresh_event keep the registration and the
 * doorway log in step, logging only when the state text changes.
 */
#include "doorway/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "build_settings.hpp"
#include "foundation/files.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/tree_remove.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{64} << 10;
// Also serves as the deferral reason, so repeated missing-program deferrals double their delay.
constexpr std::string_view kMissing = "the installed program is missing";
constexpr std::string_view kStagedName = "korvel";
// The registration's label when no client named one.
constexpr std::string_view kUnknownLabel = "unknown";

// These are the fields refresh_check compares. A rewrite in place changes the change time, and a
// replacement by rename gives another inode, so either makes the installed file look new.
FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  // A signed device number is widened with its sign.
  id.dev = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  id.ctime = st.st_ctimespec.tv_sec;
  id.ctime_nsec = st.st_ctimespec.tv_nsec;
#else
  id.ctime = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
#endif
  return id;
}

// Nullopt without a registration, which makes log_refresh_event write nothing.
std::optional<HandoffBinding> held_binding(const ServingState& server) {
  if (!server.registration) return std::nullopt;
  return server.registration->binding();
}

// One attempt's staging directory, removed with everything in it when the
// attempt ends without an exec.
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~StagingDir() { remove(); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path program() const { return dir_ / kStagedName; }
  // Runs at most once: deferred paths call it early and the destructor covers the rest. After a
  // successful exec no destructor runs, so the directory holding the new image stays.
  void remove() {
    if (!removed_) (void)remove_tree_nofollow(dir_);  // a leftover is swept with our pid
    removed_ = true;
  }

 private:
  std::filesystem::path dir_;
  bool removed_ = false;
};

// The handoff document read back from its start, as text.
std::optional<std::string> read_back(int fd) {
  // Seeks back first because writing the document left the offset at its end. Text that is not
  // valid UTF-8 fails.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buf[kCopyChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

// The registration's recorded label wins unless it is the placeholder "unknown", in which case the
// serving label is used. Base64 keeps the document valid UTF-8 whatever bytes are pending, which
// read_back requires.
Handoff build_handoff(const RefreshState& state, const ServingState& server, const std::string& hash,
                      const FileIdentity& source) {
  Handoff h;
  HandoffRegistration& r = h.registration;
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.started = server.started;
  r.program = server.program;
  if (server.registration && server.registration->record().label != kUnknownLabel)
    r.label = server.registration->record().label;
  else
    r.label = server.label;
  r.label_explicit = server.label_explicit;
  r.previous_build = state.running_build;
  r.refresh_count = server.refresh_count;
  r.binding = held_binding(server);
  h.connection = server.connection;
  h.image = HandoffImage{hash, source};
  h.pending = encoding::base64(server.input.pending());
  return h;
}

void restart_ticker(ServingState& server) {
  if (server.ticker) server.ticker->ensure();
}

enum class Outcome { Deferred, Refused, Adopted };
struct AttemptEnd {
  Outcome outcome;
  std::string reason;
};

AttemptEnd deferred(std::string reason) { return {Outcome::Deferred, std::move(reason)}; }
AttemptEnd refused(std::string reason) { return {Outcome::Refused, std::move(reason)}; }

// One attempt, up to the exec. `identity` starts as the path's and becomes
// the open file's once that is known.
AttemptEnd attempt(RefreshState& state, ServingState& server, std::optional<FileIdentity>& identity) {
  // The handoff carries server.started as this process's start text, so without it nothing is
  // tried.
  if (server.started.empty()) return deferred("this process's start identity is unknown");
  // Everything after this works from the one open descriptor. The stat, the mode check and the
  // copy therefore all see the same file, even if the path is replaced meanwhile.
  UniqueFd installed(::open(server.program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!installed) return deferred("cannot open the installed program: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(installed.get(), &st) != 0)
    return deferred("cannot read the installed program: " + os_error_text(errno));
  // Set before the mode check, so a refusal is recorded against this file's identity, which
  // refresh_check then skips until it changes.
  identity = identity_of(st);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return refused("the installed path is not an executable file");
  if (reset_in_progress()) return deferred("the local reset window is closed");

  // Makes each directory name unique: pid 4321's third staged attempt uses "4321-3".
  ++state.attempt_counter;
  StagingDir staging(lifecycle_staging_dir() /
                     (std::to_string(::getpid()) + "-" + std::to_string(state.attempt_counter)));
  auto hash = stage_program_copy(installed.get(), staging.dir());
  installed.reset();
  if (!hash) return deferred("cannot stage a copy: " + hash.error());
  // The copy has the same bytes as the running build, as after a reinstall of the same file. There
  // is nothing to exec, and the staging directory goes with its destructor.
  if (*hash == state.running_build) return {Outcome::Adopted, {}};
  if (reset_in_progress()) return deferred("the local reset window is closed");

  // The dropping state does not travel: a new image would take the rest of
  // that line for a message.
  if (server.input.dropping())
    return deferred("cannot write the handoff: an over-long input line is still being dropped");
  const Handoff carried = build_handoff(state, server, *hash, *identity);
  const std::string document = encode_handoff(carried);
  // Past this a probed build or the new image would read it cut short.
  if (document.size() > state.hooks.handoff_limit)
    return deferred("cannot write the handoff: the pending input is too large");
  auto handoff = write_handoff_file(staging.dir() / "handoff.json", document);
  if (!handoff) return deferred("cannot write the handoff: " + handoff.error());
  auto text = read_back(handoff->get());
  // The probe gets the text read back from the descriptor, the same bytes the new image will read.
  if (!text || !parse_handoff(*text)) return deferred("the handoff could not be read back");

  auto answer = probe_candidate(staging.program().string(), *text, state.hooks.probe);
  if (!answer) {
    // A timeout or a failure to run may pass later, so it defers; a candidate that ran but gave no
    // acceptable answer is refused.
    switch (answer.error().kind) {
      case ProbeFailure::Kind::TimedOut:
        return deferred("the candidate's probe timed out");
      case ProbeFailure::Kind::NotRun:
        return deferred("cannot run the candidate's probe: " + answer.error().message);
      case ProbeFailure::Kind::Unanswered:
        return refused("not a Korvel with a handoff: " + answer.error().message);
    }
    return deferred("cannot run the candidate's probe: " + answer.error().message);
  }
  if (auto reason = check_probe_answer(*answer, *hash, server.connection.protocol_version))
    return refused(*reason);

  // No pass of ours runs across the exec.
  if (server.ticker && !server.ticker->wait_stopped())
    return deferred("the recovery scheduler is still in a sweep");
  auto admission = enter_admission();  // held until the exec closes it
  // From here each failure undoes in reverse order: the evidence is written back once marked,
  // staging is removed, and the stopped ticker is restarted.
  if (!admission) {
    staging.remove();
    restart_ticker(server);
    return deferred("the local reset window is closed");
  }
  // before is the record in force ahead of the mark, kept for resume_running_image if no exec
  // happens.
  auto before = mark_image_transitioning(
      own_image_record(server.started, state.running_build, server.previous_build, server.refresh_count),
      *hash);
  if (!before) {
    staging.remove();
    restart_ticker(server);
    return deferred("the image evidence could not be marked: " + before.error().text());
  }
  const int fd = handoff->get();
  // Clearing close-on-exec lets the handoff descriptor survive the exec. The seek moves the offset
  // back to the start after read_back left it at the end, so the new image reads the whole
  // document.
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (::lseek(fd, 0, SEEK_SET) != 0 || fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags & ~FD_CLOEXEC) != 0) {
    handoff->reset();
    resume_running_image(state, *before);
    staging.remove();
    restart_ticker(server);
    return deferred("cannot hand the descriptor over");
  }

  const std::uint32_t next_count = server.refresh_count + 1;
  log_refresh_event(
      held_binding(server), "replacing",
      "refresh " + std::to_string(next_count) + " to build " + *hash + " (version " + answer->version + ")");
  // The process table then shows the installed path as the command.
  std::vector<std::string> argv{server.program, "mcp"};
  // The label is passed on only when it was set explicitly.
  if (server.label_explicit && carried.registration.label) {
    argv.emplace_back("--label");
    argv.push_back(*carried.registration.label);
  }
  argv.emplace_back("--resume-fd");
  argv.push_back(fd_arg(fd));
  // The input duplicate shares its open file description with descriptor
  // 0: the new image is handed a blocking input, as at any start.
  set_stdin_nonblocking(NonBlocking::Off);
  const std::error_code failed = state.hooks.exec(staging.program().string(), argv);

  // Returning from exec means it failed. Descriptor 0 goes back to non-blocking, the handoff
  // closes, the evidence and ticker are restored, staging is removed, and the admission is
  // released last.
  set_stdin_nonblocking(NonBlocking::On);
  handoff->reset();
  resume_running_image(state, *before);
  staging.remove();
  restart_ticker(server);
  const std::string why = failed.message();
  std::fprintf(stderr, "korvel: doorway refresh: exec returned: %s\n", why.c_str());
  std::fflush(stderr);
  admission->reset();
  return deferred("exec returned: " + why);
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The directory is chmodded after creation in case it already existed with other modes, and O_EXCL
// makes a leftover file fail rather than be reused. The hash covers the bytes written, so the
// build id names exactly the copy that is probed and run. Reading starts at installed's current
// offset.
std::expected<std::string, std::string> stage_program_copy(int installed, const std::filesystem::path& dir) {
  if (auto made = create_dir_all(dir, 0700); !made) return std::unexpected(made.error().text());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd staged(::open((dir / kStagedName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!staged) return std::unexpected(os_error_text(errno));
  Hasher hash = Hasher::sha256();
  std::string chunk(kCopyChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(installed, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    hash.update(got);
    if (int err = write_all(staged.get(), got)) return std::unexpected(os_error_text(err));
  }
  if (int err = durable_flush(staged.get())) return std::unexpected(os_error_text(err));
  if (::fchmod(staged.get(), 0700) != 0) return std::unexpected(os_error_text(errno));
  return finish_sha256_hex(hash);
}

RefreshHooks default_refresh_hooks() {
  return RefreshHooks{monotonic_seconds, exec_as, {}, kHandoffMaxBytes};
}

RegistrationRequest registration_request(const ServingState& server, const RefreshState& state) {
  return RegistrationRequest{server.program,
                             server.started,
                             state.running_build,
                             server.previous_build,
                             server.connection.client_wording,
                             server.refresh_count};
}

// Nothing more happens until the owed record is written. The old registration is dropped before
// the bound one is made; without a resume binding none is made, yet the debt is still cleared.
void retry_owed_image_record(RefreshState& state, ServingState& server) {
  if (!retry_owed_image_record(state.evidence, state.hooks.monotonic())) return;
  if (!state.resume_owed) return;
  // Dropped first: the new registration takes the same file.
  unregister_doorway(server.registration);
  if (state.resume_binding)
    server.registration =
        register_doorway_bound(server.label, registration_request(server, state), *state.resume_binding);
  state.resume_owed = false;
  log_refresh_event(state.resume_binding, "resumed", state.resume_detail);
}

void resume_running_image(RefreshState& state, const ImageRecord& record) {
  settle_image_record(state.evidence, record, std::nullopt, state.hooks.monotonic());
}

void refresh_check(RefreshState& state, ServingState& server) {
  if (!state.evidence.in_place()) return;
  // Any failure to take the status counts as a missing program.
  const std::optional<FileIdentity> installed = file_identity(server.program);
  // A file that is the running one or the refused one needs no attempt; its identity must change
  // first.
  if (installed && (installed == state.running_identity || installed == state.refused_identity)) return;

  const double now = state.hooks.monotonic();
  // With no deferral, a missing program is recorded at once. After a missing-program deferral, a
  // program still missing waits for retry_at. After a deferral of a present file, a missing
  // program defers at once, the same file waits for retry_at, and another file is tried at once.
  // For example, after a deferral at 10 with 5 s, a check at 12 returns on the same file but
  // attempts on a new one.
  if (!state.deferral) {
    if (!installed) return defer_refresh(state, server, std::string(kMissing), std::nullopt);
  } else if (!state.deferral->identity) {
    if (!installed) {
      if (now < state.deferral->retry_at) return;
      return defer_refresh(state, server, std::string(kMissing), std::nullopt);
    }
  } else {
    if (!installed) return defer_refresh(state, server, std::string(kMissing), std::nullopt);
    if (*installed == *state.deferral->identity && now < state.deferral->retry_at) return;
  }

  std::optional<FileIdentity> identity = installed;
  AttemptEnd end = attempt(state, server, identity);
  switch (end.outcome) {
    case Outcome::Deferred:
      defer_refresh(state, server, end.reason, identity);
      break;
    case Outcome::Refused:
      state.deferral.reset();
      state.refused_identity = identity;
      record_refresh_state(state, server, identity, "unsupported", end.reason);
      break;
    case Outcome::Adopted:
      state.running_identity = identity;
      state.deferral.reset();
      break;
  }
}

void defer_refresh(RefreshState& state, ServingState& server, const std::string& reason,
                   const std::optional<FileIdentity>& identity) {
  // With the same reason each time, the delays run 5, 10, 20, 40, 80, 160, then 300 for good.
  // Another reason starts again at 5.
  double delay = kRefreshFirstDelaySecs;
  if (state.deferral && state.deferral->reason == reason)
    delay = std::min(state.deferral->delay * 2, kRefreshMaxDelaySecs);
  state.deferral = RefreshDeferral{identity, reason, state.hooks.monotonic() + delay, delay};
  record_refresh_state(state, server, identity, "deferred", reason);
}

void record_refresh_state(RefreshState& state, ServingState& server,
                          const std::optional<FileIdentity>& identity, std::string_view word,
                          const std::string& reason) {
  // An equal identity and text only count up attempts, while any change logs once and resets the
  // count to 1. The registration is rewritten either way.
  RefreshRecordKey key{identity, std::string(word) + ":" + reason};
  if (state.record_key && *state.record_key == key) {
    ++state.attempts;
  } else {
    state.record_key = std::move(key);
    state.attempts = 1;
    log_refresh_event(held_binding(server), word, reason);
  }
  if (!server.registration) return;
  server.registration->record().refresh = RefreshInfo{std::string(word), reason, state.attempts, now_unix()};
  rewrite_registration(*server.registration);
}

void log_refresh_event(const std::optional<HandoffBinding>& binding, std::string_view word,
                       std::string_view detail) {
  if (!binding) return;
  // Without admission, or when the binding's lifecycle no longer checks out, the event is dropped
  // silently.
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  if (!check_lifecycle_binding(binding->lifecycle_id)) return;
  append_jsonl(doorway_log_path(), Json{{"detail", std::string(detail)},
                                        {"event", "refresh"},
                                        {"pid", static_cast<std::uint32_t>(::getpid())},
                                        {"state", std::string(word)},
                                        {"ts", now_unix()}});
}

std::expected<UniqueFd, std::string> write_handoff_file(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  // O_EXCL refuses an existing name. The name is unlinked only after the flush; a failed unlink
  // returns an error and leaves the file to the staging directory's removal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error_text(errno));
  if (int err = write_all(fd.get(), bytes)) return std::unexpected(os_error_text(err));
  if (int err = durable_flush(fd.get())) return std::unexpected(os_error_text(err));
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return fd;
}

std::string fd_arg(int fd) { return std::to_string(fd); }

// The non-blocking flag belongs to the open file description, so it also changes any duplicate of
// descriptor 0.
void set_stdin_nonblocking(NonBlocking mode) {
  const int flags = ::fcntl(0, F_GETFL);
  if (flags < 0) return;
  (void)::fcntl(0, F_SETFL, mode == NonBlocking::On ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace korvel
