/*
 * Tests the in-place refresh of a running doorway. refresh_check compares the installed program
 * with the running build, then adopts identical bytes, defers with a doubling delay, refuses a
 * file while it stays unchanged, or stages a copy, writes a handoff file and execs the copy with a
 * descriptor to it. RefreshState holds the deferral, the refused and running file identities, the
 * attempt counter, and hooks for clock, probe and exec. ServingState is the serving doorway with
 * its registration, buffered input and ticker. Outcomes are read back from the refresh log, the
 * registration on disk and the staging directory.
 */
#include "doorway/refresh.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "doorway/tool.hpp"
#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

using testing::TempDir;

// A ps lstart text used as the doorway's start, giving its image record a known start identity.
const std::string kRefreshStart = "Sun Dec 13 03:30:15 2026";

// A monotonic clock the test moves by hand.
struct HandClock {
  double now = 1000;
};

RefreshState refresh_state_on(HandClock& clock) {
  RefreshState state;
  // Every deferral and retry time reads this hook, so moving clock.now by hand makes a retry due
  // without waiting.
  state.hooks.monotonic = [&clock] { return clock.now; };
  // A build id no test file hashes to, so an installed file is never taken as the running bytes
  // unless a test sets this to that file's digest.
  state.running_build = std::string(64, 'a');
  return state;
}

// A registered doorway whose image record is in place, watching program.
void register_server(ServingState& server, RefreshState& state, const std::filesystem::path& program) {
  server.program = program.string();
  server.started = kRefreshStart;
  server.label = "codex";
  server.label_explicit = true;
  // No error is given, so the record is written now and the evidence is in place; refresh_check
  // does nothing while it is owed.
  settle_image_record(state.evidence, own_image_record(server.started, state.running_build, std::nullopt, 0),
                      std::nullopt, state.hooks.monotonic());
  // Log lines and on-disk attempt counts are kept only for a registered doorway.
  server.registration = register_doorway_anew(server.label, registration_request(server, state));
}

std::vector<Json> refresh_lines() {
  std::vector<Json> lines;
  const auto path = doorway_log_path();
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(testing::slurp(path));
  // Each log line is one JSON object; a missing log gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Dereferenced without a check, so call it only after registering.
Registration registration_on_disk() { return *read_registration(registration_path(::getpid())); }

std::filesystem::path first_staging_dir() {
  // Staging directories are named pid-counter, so the first attempt stages into pid-1; its absence
  // after an attempt shows no copy was left behind.
  return lifecycle_staging_dir() / (std::to_string(::getpid()) + "-1");
}

// An installed "build": a script that answers the probe as a sound build
// would, its build id the hash of the staged copy it runs as.
std::filesystem::path install_answering_script(const std::filesystem::path& dir, int status = 0,
                                               const std::string& surface = tool_surface_id()) {
  const auto path = dir / "korvel";
  // The script's build id is the digest of the file it runs as, so after staging it matches the
  // staged copy; status and surface let a test spoil the answer.
  testing::put(path,
               "#!/bin/sh\ncat >/dev/null\nh=$(sha256sum \"$0\" | cut -c1-64)\n"
               "printf '{\"handoff\":1,\"resume_ok\":true,\"build_id\":\"%s\",\"version\":\"0.9.5\","
               "\"protocols\":[\"2025-06-18\"],\"surface\":\"" +
                   surface + "\"}\\n' \"$h\"\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// An installed program that runs body as a shell script.
std::filesystem::path install_script(const std::filesystem::path& dir, const std::string& body) {
  const auto path = dir / "korvel";
  testing::put(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// An exec that must not happen.
std::error_code no_exec(const std::string&, const std::vector<std::string>&) {
  ADD_FAILURE() << "exec reached";
  // An error is still returned so the refresh path sees the exec fail.
  return std::make_error_code(std::errc::operation_not_permitted);
}

class Refresh : public ::testing::Test {
 protected:
  // Probes write handoffs to scripts that may exit without reading, which would otherwise raise
  // SIGPIPE in the test.
  void SetUp() override { old_pipe_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, old_pipe_); }
  TempDir dir_;
  HandClock clock_;
  sighandler_t old_pipe_ = SIG_DFL;
};

TEST_F(Refresh, TheSameReasonBacksOffToFiveMinutes) {
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  const double expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
  // The delay starts at 5 s, doubles for each repeat of the same reason and stops at 300 s;
  // retry_at is the current clock plus the delay.
  for (double delay : expected) {
    defer_refresh(state, server, "the candidate's probe timed out", std::nullopt);
    ASSERT_TRUE(state.deferral);
    EXPECT_EQ(state.deferral->delay, delay);
    EXPECT_EQ(state.deferral->retry_at, clock_.now + delay);
    // Moving the clock shows that retry_at follows each call's time, not the first deferral's.
    clock_.now += 1;
  }
  // Another reason starts again; identities are not compared.
  defer_refresh(state, server, "the installed program is missing", FileIdentity{1, 2, 3, 4, 5});
  EXPECT_EQ(state.deferral->delay, 5);
}

TEST_F(Refresh, OneLogLineThenCountedAttempts) {
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  register_server(server, state, dir_.path() / "absent" / "korvel");
  ASSERT_TRUE(server.registration);

  refresh_check(state, server);  // missing: deferred
  refresh_check(state, server);  // before the retry time: nothing
  ASSERT_EQ(refresh_lines().size(), 1u);
  // The first deferral already counts one attempt in the registration's refresh record.
  EXPECT_EQ(registration_on_disk().refresh->attempts, 1u);
  clock_.now += 5;
  refresh_check(state, server);  // due: the same reason again, counted
  EXPECT_EQ(state.deferral->delay, 10);
  auto lines = refresh_lines();
  // The repeat raises the on-disk attempt count to 2 but writes no new log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["detail"], "the installed program is missing");
  EXPECT_EQ(lines[0]["event"], "refresh");
  EXPECT_EQ(lines[0]["state"], "deferred");
  EXPECT_EQ(lines[0]["pid"], ::getpid());
  const Registration reg = registration_on_disk();
  ASSERT_TRUE(reg.refresh);
  EXPECT_EQ(reg.refresh->state, "deferred");
  EXPECT_EQ(reg.refresh->reason, "the installed program is missing");
  EXPECT_EQ(reg.refresh->attempts, 2u);

  // Another identity with the same text, then another text: logged again.
  record_refresh_state(state, server, FileIdentity{1, 2, 3, 4, 5}, "deferred",
                       "the installed program is missing");
  record_refresh_state(state, server, FileIdentity{1, 2, 3, 4, 5}, "unsupported",
                       "the installed program is missing");
  // Both calls log: the first has a new identity with the same state and text, the second a new
  // state. The change restarts the count at 1.
  EXPECT_EQ(refresh_lines().size(), 3u);
  EXPECT_EQ(registration_on_disk().refresh->attempts, 1u);
}

TEST_F(Refresh, AnUnregisteredDoorwayLogsAndRecordsNothing) {
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  server.program = (dir_.path() / "absent").string();
  server.started = kRefreshStart;
  settle_image_record(state.evidence, own_image_record(server.started, state.running_build, std::nullopt, 0),
                      std::nullopt, clock_.now);
  // Unregistered, the refresh still defers but writes nothing to the log.
  refresh_check(state, server);
  EXPECT_EQ(state.deferral->reason, "the installed program is missing");
  EXPECT_TRUE(refresh_lines().empty());
}

TEST_F(Refresh, NothingHappensWhileTheImageRecordIsOwed) {
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  server.program = (dir_.path() / "absent").string();
  settle_image_record(state.evidence, own_image_record("", state.running_build, std::nullopt, 0),
                      std::string("this process's start identity is unknown"), clock_.now);
  // An owed record stops refresh_check before the program is looked at, so even a missing file
  // makes no deferral.
  refresh_check(state, server);
  EXPECT_FALSE(state.deferral);
}

TEST_F(Refresh, TheSameBytesUnderANewInodeAreAdoptedSilently) {
  const auto program = dir_.path() / "bin" / "korvel";
  testing::put(program, "#!/bin/sh\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  RefreshState state = refresh_state_on(clock_);
  state.running_build = sha256_hex(testing::slurp(program));
  ServingState server;
  register_server(server, state, program);
  // Same digest, new file identity: the file is adopted as the running identity with no probe,
  // staging or log, though the attempt counter moves once.
  refresh_check(state, server);
  EXPECT_EQ(state.running_identity, file_identity(program));
  EXPECT_FALSE(state.deferral);
  EXPECT_EQ(state.attempt_counter, 1u);
  EXPECT_FALSE(std::filesystem::exists(first_staging_dir()));
  EXPECT_TRUE(refresh_lines().empty());
  refresh_check(state, server);  // current now: not staged again
  EXPECT_EQ(state.attempt_counter, 1u);
}

TEST_F(Refresh, AMissingProgramIsAttemptedAsSoonAsItReappears) {
  const auto program = dir_.path() / "bin" / "korvel";
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  register_server(server, state, program);
  refresh_check(state, server);
  ASSERT_TRUE(state.deferral);
  EXPECT_EQ(state.deferral->reason, "the installed program is missing");

  // Back with the running build's bytes, before the retry time: adopted.
  testing::put(program, "#!/bin/sh\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  state.running_build = sha256_hex(testing::slurp(program));
  // The deferral is for a missing file, so a file that appears before retry_at is examined at once
  // rather than waiting.
  refresh_check(state, server);
  EXPECT_EQ(state.attempt_counter, 1u);
  EXPECT_FALSE(state.deferral);
  EXPECT_EQ(state.running_identity, file_identity(program));
}

TEST_F(Refresh, RefusedFilesAreLoggedOnceAndNotTriedAgain) {
  const struct {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> install;
    std::string reason;
  } cases[] = {
      {"status 3", [](const std::filesystem::path& dir) { return install_answering_script(dir, 3); },
       "not a Korvel with a handoff: the candidate's probe ended with status 3 and no accepted answer"},
      {"silence", [](const std::filesystem::path& dir) { return install_script(dir, "cat >/dev/null"); },
       "not a Korvel with a handoff: the candidate answered no handoff probe"},
      {"another surface",
       [](const std::filesystem::path& dir) {
         return install_answering_script(dir, 0, std::string(64, '0'));
       },
       "the candidate's tool surface differs from what the client holds"},
      {"not executable",
       [](const std::filesystem::path& dir) {
         auto path = install_answering_script(dir);
         ::chmod(path.c_str(), 0644);
         return path;
       },
       "the installed path is not an executable file"},
  };
  int round = 0;
  for (const auto& c : cases) {
    TempDir home;  // a state home and log of its own
    const auto program = c.install(dir_.path() / std::to_string(++round));
    RefreshState state = refresh_state_on(clock_);
    // The exec hook fails the test if any refusal gets that far.
    state.hooks.exec = no_exec;
    ServingState server;
    register_server(server, state, program);
    refresh_check(state, server);
    auto lines = refresh_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // A failure that shows no handoff support is logged with a prefix before the probe's message,
    // while a refusal from check_probe_answer is logged as it is.
    EXPECT_EQ(lines[0]["state"], "unsupported") << c.name;
    EXPECT_EQ(lines[0]["detail"], c.reason) << c.name;
    // The refused identity is remembered and no deferral is made, so this file is not retried on a
    // timer.
    EXPECT_EQ(state.refused_identity, file_identity(program)) << c.name;
    EXPECT_FALSE(state.deferral) << c.name;
    EXPECT_EQ(registration_on_disk().refresh->attempts, 1u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(first_staging_dir())) << c.name;
    const std::uint32_t staged = state.attempt_counter;
    clock_.now += 1000;
    // Far past any retry time the same file is left alone: counter and log stay put.
    refresh_check(state, server);
    EXPECT_EQ(state.attempt_counter, staged) << c.name;
    EXPECT_EQ(refresh_lines().size(), 1u) << c.name;
  }
}

TEST_F(Refresh, TwoTimeoutsInARowLogOnceAndCountTwo) {
  const auto program = install_script(dir_.path(), "sleep 10");
  RefreshState state = refresh_state_on(clock_);
  // The script sleeps 10 s, so every probe hits this 200 ms deadline.
  state.hooks.probe.deadline = std::chrono::milliseconds(200);
  state.hooks.exec = no_exec;
  ServingState server;
  register_server(server, state, program);
  refresh_check(state, server);
  EXPECT_EQ(state.deferral->reason, "the candidate's probe timed out");
  // The deferral carries the file's identity, so this same file waits for its retry time.
  EXPECT_EQ(state.deferral->identity, file_identity(program));
  refresh_check(state, server);  // the same file before its retry time
  EXPECT_EQ(state.attempt_counter, 1u);
  clock_.now += 5;
  refresh_check(state, server);
  EXPECT_EQ(state.attempt_counter, 2u);
  EXPECT_EQ(state.deferral->delay, 10);
  EXPECT_EQ(refresh_lines().size(), 1u);
  const Registration reg = registration_on_disk();
  EXPECT_EQ(reg.refresh->state, "deferred");
  EXPECT_EQ(reg.refresh->attempts, 2u);
  // Each attempt takes a new staging number, and the second attempt's directory is gone too.
  EXPECT_FALSE(std::filesystem::exists(lifecycle_staging_dir() / (std::to_string(::getpid()) + "-2")));
}

TEST_F(Refresh, AHandoffOverTheLimitIsNotProbed) {
  // The default limit is 64 MiB.
  EXPECT_EQ(default_refresh_hooks().handoff_limit, std::size_t{64} << 20);
  // A probe would refuse this file: a deferral shows it was never run.
  const auto program = install_answering_script(dir_.path(), 3);
  RefreshState state = refresh_state_on(clock_);
  state.hooks.handoff_limit = 4096;
  ServingState server;
  register_server(server, state, program);
  server.input.append(std::string(4096, 'x'));  // base64 makes it a third larger
  refresh_check(state, server);
  ASSERT_TRUE(state.deferral);
  // The encoded input would pass the 4096-byte limit, so the refresh defers before probing or
  // staging, and the file is not refused.
  EXPECT_EQ(state.deferral->reason, "cannot write the handoff: the pending input is too large");
  EXPECT_FALSE(state.refused_identity);
  EXPECT_FALSE(std::filesystem::exists(first_staging_dir()));
  // Once it fits, the same file is probed at its retry time.
  state.hooks.handoff_limit = kHandoffMaxBytes;
  clock_.now += 5;
  refresh_check(state, server);
  // At the full limit the retry probes the file, which exits 3 and is refused.
  EXPECT_EQ(state.refused_identity, file_identity(program));
}

TEST_F(Refresh, AnOwedResumeRegistersAndLogsOnceItsRecordIsWritten) {
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  server.program = (dir_.path() / "korvel").string();
  server.started = kRefreshStart;
  server.label = "codex";
  // The binding an earlier image held.
  auto earlier = register_doorway_anew(server.label, registration_request(server, state));
  ASSERT_TRUE(earlier);
  const HandoffBinding binding = earlier->binding();
  earlier.reset();

  server.refresh_count = 3;
  server.previous_build = std::string(64, 'c');
  // The owed resume registers with the carried binding and logs resumed, but only after the image
  // record is written.
  state.resume_owed = true;
  state.resume_binding = binding;
  state.resume_detail = "refresh 3 complete, carried 7 bytes";
  // A given error owes the record without a write, due 5 s later.
  settle_image_record(state.evidence,
                      own_image_record(server.started, state.running_build, server.previous_build, 3),
                      std::string("disk full"), clock_.now);
  retry_owed_image_record(state, server);  // not due yet
  // refresh_check also waits on the owed record.
  refresh_check(state, server);
  EXPECT_FALSE(server.registration);
  EXPECT_TRUE(refresh_lines().empty());

  clock_.now += 5;
  // Now due, the write succeeds and the owed resume follows at once: it registers with the refresh
  // count and previous build and logs the stored detail.
  retry_owed_image_record(state, server);
  EXPECT_TRUE(state.evidence.in_place());
  EXPECT_FALSE(state.resume_owed);
  ASSERT_TRUE(server.registration);
  const Registration reg = registration_on_disk();
  EXPECT_EQ(reg.refresh_count, 3u);
  EXPECT_EQ(reg.refreshed_from, std::string(64, 'c'));
  auto lines = refresh_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["state"], "resumed");
  EXPECT_EQ(lines[0]["detail"], "refresh 3 complete, carried 7 bytes");
  retry_owed_image_record(state, server);  // nothing owed: nothing again
  EXPECT_EQ(refresh_lines().size(), 1u);
}

TEST_F(Refresh, ARefusedFileIsNotTriedAgainWhileItStays) {
  const auto program = install_answering_script(dir_.path(), 3);
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  register_server(server, state, program);
  refresh_check(state, server);
  const std::string reason =
      "not a Korvel with a handoff: the candidate's probe ended with status 3 and no accepted answer";
  auto lines = refresh_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["state"], "unsupported");
  EXPECT_EQ(lines[0]["detail"], reason);
  EXPECT_EQ(state.refused_identity, file_identity(program));
  EXPECT_EQ(registration_on_disk().refresh->attempts, 1u);
  EXPECT_FALSE(std::filesystem::exists(first_staging_dir()));
  clock_.now += 1000;
  refresh_check(state, server);
  EXPECT_EQ(state.attempt_counter, 1u);
  EXPECT_EQ(refresh_lines().size(), 1u);
}

TEST_F(Refresh, AFailedExecPutsEverythingBack) {
  const auto program = install_answering_script(dir_.path() / "bin");
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  register_server(server, state, program);
  // An unfinished request left in the input must travel in the handoff.
  server.input.append("{\"id\":1,\"method\":\"pi");
  // A running ticker must be stopped for the exec and restarted when the exec fails.
  server.ticker.emplace("/x/korvel",
                        TickerHooks{[](const std::string&, double now) { return now + 60; },
                                    [] { return false; }, [] { return 0.0; }},
                        TickerSchedule{std::chrono::milliseconds(5)});
  server.ticker->start();

  // What the exec would have been handed, seen from inside it.
  std::vector<std::string> argv_seen;
  std::string program_seen, handoff_seen, image_state_seen;
  bool inherited = false;
  // The exec hook checks what exec is handed (the staged program, argv, the handoff descriptor and
  // the image state at that moment), then fails with permission denied.
  state.hooks.exec = [&](const std::string& staged, const std::vector<std::string>& argv) {
    program_seen = staged;
    argv_seen = argv;
    const int fd = std::stoi(argv.back());
    // The descriptor must lack close-on-exec, or the new image would not inherit it.
    inherited = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
    char buf[4096];
    // pread from offset 0 reads the handoff whatever the descriptor's position.
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    handoff_seen.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    image_state_seen = read_image_record(image_record_path(::getpid()))->state;
    EXPECT_FALSE(server.ticker->has_thread());
    return std::make_error_code(std::errc::permission_denied);
  };
  ::testing::internal::CaptureStderr();
  refresh_check(state, server);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string why = std::make_error_code(std::errc::permission_denied).message();
  EXPECT_EQ(err, "korvel: doorway refresh: exec returned: " + why + "\n");
  // exec runs the staged copy, yet argv[0] is the installed path, followed by the subcommand, the
  // label and the resume flag, with the descriptor number last.
  EXPECT_EQ(program_seen, (first_staging_dir() / "korvel").string());
  ASSERT_EQ(argv_seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv_seen.begin(), argv_seen.end() - 1),
            (std::vector<std::string>{program.string(), "mcp", "--label", "codex", "--resume-fd"}));
  EXPECT_TRUE(inherited);
  EXPECT_EQ(image_state_seen, "transitioning");
  auto handoff = parse_handoff(handoff_seen);
  ASSERT_TRUE(handoff) << handoff.error();
  // The pending field carries the unfinished input, encoded.
  EXPECT_EQ(handoff->pending, "eyJpZCI6MSwibWV0aG9kIjoicGk=");
  EXPECT_EQ(handoff->registration.label, "codex");
  EXPECT_EQ(handoff->registration.previous_build, state.running_build);
  // The handoff carries the label, the running build as previous build, and the installed file's
  // identity.
  EXPECT_EQ(handoff->image.source, *file_identity(program));

  // After the failed exec everything is back: the record is running, staging is removed, the
  // ticker thread has returned, and a 5 s deferral holds the exec error.
  EXPECT_EQ(read_image_record(image_record_path(::getpid()))->state, "running");
  EXPECT_FALSE(std::filesystem::exists(first_staging_dir()));
  EXPECT_TRUE(server.ticker->has_thread());
  ASSERT_TRUE(state.deferral);
  EXPECT_EQ(state.deferral->reason, "exec returned: " + why);
  EXPECT_EQ(state.deferral->delay, 5);
  std::vector<std::string> states;
  for (const Json& line : refresh_lines()) states.push_back(line["state"].get<std::string>());
  // The log shows the attempt as replacing, then its deferral.
  EXPECT_EQ(states, (std::vector<std::string>{"replacing", "deferred"}));
  // The replacing line names the attempt number, the candidate's build id and its reported
  // version.
  EXPECT_EQ(refresh_lines()[0]["detail"],
            "refresh 1 to build " + handoff->image.build_id + " (version 0.9.5)");
  // The input is still blocking-free for the loop, as before the attempt.
  server.ticker->stop();
}

TEST_F(Refresh, AnOverLongLineBeingDroppedDefers) {
  const auto program = install_answering_script(dir_.path() / "bin");
  RefreshState state = refresh_state_on(clock_);
  ServingState server;
  register_server(server, state, program);
  // With a cap of 8 the ten bytes below give TooLong and leave the buffer dropping the rest of
  // that line.
  server.input = LineBuffer(8);
  server.input.append("0123456789");
  ASSERT_EQ(server.input.take()->kind, LineBuffer::Kind::TooLong);
  ASSERT_TRUE(server.input.dropping());
  // Mid-drop, the input has no clean line boundary to hand over, so the refresh defers without
  // staging.
  refresh_check(state, server);
  ASSERT_TRUE(state.deferral);
  EXPECT_EQ(state.deferral->reason,
            "cannot write the handoff: an over-long input line is still being dropped");
  EXPECT_FALSE(std::filesystem::exists(first_staging_dir()));
}

TEST_F(Refresh, HandoffFileHasNoNameLeft) {
  const auto path = dir_.path() / "handoff.json";
  auto fd = write_handoff_file(path, "{\"format\":1}");
  ASSERT_TRUE(fd) << fd.error();
  // The file's name is already unlinked; only the returned descriptor reaches it.
  EXPECT_FALSE(std::filesystem::exists(path));
  char buf[32];
  // Twelve bytes: the whole handoff text.
  EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 12);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ::fstat(fd->get(), &st);
  // Mode 0600, and close-on-exec as returned.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  testing::put(path, "");
  EXPECT_FALSE(write_handoff_file(path, "x"));  // never over an existing file
}

TEST(RefreshArgs, DescriptorNumbers) {
  const std::pair<int, std::string> cases[] = {{3, "3"}, {0, "0"}, {-1, "-1"}, {2147483647, "2147483647"}};
  // Descriptor numbers print in plain decimal, including negative values and the largest int.
  for (const auto& [fd, text] : cases) EXPECT_EQ(fd_arg(fd), text);
}

}  // namespace
}  // namespace korvel
