/*
 * Tests probe_candidate, which runs a candidate program with the handoff probe arguments, writes
 * the handoff to its input and reads one answer line within a deadline. It also tests
 * check_probe_answer, which judges an accepted answer against an expected hash, the tool surface
 * and a negotiated protocol. Candidates are shell scripts written to a temporary directory, so
 * each outcome comes from a real process: a sound answer, silence, a bad status, a signal, a
 * timeout or a missing file. drain_probe_output is tested alone for its output cap.
 */
#include "doorway/probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "doorway/tool.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

ProbeAnswer sound_answer() {
  // Passes every check: handoff format 1, decoder accepted, a lowercase hash equal to the tests'
  // expected one, and this build's own tool surface.
  return ProbeAnswer{1, true, std::string(64, 'e'), "0.9.5", {"2025-11-25", "2025-06-18"}, tool_surface_id()};
}

// A candidate that runs body as a shell script.
std::string candidate_script(const std::filesystem::path& dir, const std::string& name,
                             const std::string& body) {
  const auto path = dir / name;
  // The shebang plus the 0755 mode set next lets the probe run the script directly.
  testing::put(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Whether the process is gone (a zombie counts as gone).
bool process_gone(pid_t pid) {
  if (!process_exists(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  // In /proc/<pid>/stat the state letter sits two characters after the last closing parenthesis,
  // so a command name containing one is passed over; an unreadable or short line counts as not
  // gone.
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

class ProbeCandidate : public ::testing::Test {
 protected:
  // The program ignores SIGPIPE; so does the prober in these tests.
  void SetUp() override { old_ = ::signal(SIGPIPE, SIG_IGN); }
  // Restores the earlier handler so the ignored SIGPIPE does not outlive the test.
  void TearDown() override { ::signal(SIGPIPE, old_); }
  testing::TempDir dir_;
  sighandler_t old_ = SIG_DFL;
};

TEST_F(ProbeCandidate, OutcomesByScript) {
  const std::string line = encode_probe_answer(sound_answer());
  const struct {
    const char* name;
    std::string body;
    std::optional<ProbeFailure::Kind> failure;  // none: the sound answer
    std::string message;
  } cases[] = {
      {"extra lines", "cat >/dev/null\nprintf '%s\\n' '" + line + "'\necho more\necho '{}'", {}, ""},
      {"CRLF", "cat >/dev/null\nprintf '%s\\r\\n' '" + line + "'", {}, ""},
      {"no line feed", "cat >/dev/null\nprintf '%s' '" + line + "'", {}, ""},
      {"status 3", "cat >/dev/null\nprintf '%s\\n' '" + line + "'\nexit 3", ProbeFailure::Kind::Unanswered,
       "the candidate's probe ended with status 3 and no accepted answer"},
      {"silence", "cat >/dev/null", ProbeFailure::Kind::Unanswered,
       "the candidate answered no handoff probe"},
      {"not an answer", "echo '{\"handoff\":1}'", ProbeFailure::Kind::Unanswered,
       "the candidate answered no handoff probe"},
      {"signal", "kill -9 $$", ProbeFailure::Kind::NotRun, "the candidate's probe was ended by a signal"},
  };
  // Extra lines after the answer, a CRLF ending and a missing final line feed are all accepted. A
  // nonzero exit voids even a good answer, and a line that is not a probe answer reads as silence.
  for (const auto& c : cases) {
    const std::string path = candidate_script(dir_.path(), "candidate", c.body);
    auto result = probe_candidate(path, "{\"format\":1}");
    if (!c.failure) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(encode_probe_answer(*result), line) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.failure) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST_F(ProbeCandidate, ArgumentsAndInputReachTheCandidate) {
  const auto seen = dir_.path() / "seen";
  const std::string path =
      candidate_script(dir_.path(), "korvel",
                       "echo \"$0 $*\" > '" + seen.string() + "'\ncat >> '" + seen.string() +
                           "'\nprintf '%s\\n' '" + encode_probe_answer(sound_answer()) + "'");
  // The script records its $0 and arguments, then everything read from its input. The check
  // therefore shows the path run as given, the two probe arguments, and the handoff passed
  // verbatim.
  ASSERT_TRUE(probe_candidate(path, "the handoff"));
  EXPECT_EQ(testing::slurp(seen), path + " mcp --handoff-probe\nthe handoff");
}

TEST_F(ProbeCandidate, MissingCandidateIsNotRun) {
  auto result = probe_candidate((dir_.path() / "absent").string(), "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProbeFailure::Kind::NotRun);
  // A failed start is NotRun, with a fixed prefix before the system's reason.
  EXPECT_EQ(result.error().message.rfind("cannot start the candidate: ", 0), 0u) << result.error().message;
}

TEST_F(ProbeCandidate, SleeperTimesOutAndItsGroupDies) {
  const auto pid_file = dir_.path() / "grandchild";
  const std::string path = candidate_script(dir_.path(), "sleeper",
                                            "sleep 100 &\necho $! > '" + pid_file.string() + "'\nsleep 100");
  // The deadline may end the script before it has started its grandchild
  // (a loaded machine): then the probe is run again with a longer one. The
  // pid is whole once its line has ended: echo writes it at once.
  std::string pid_line;
  // Deadlines run 300, 600, 1200 ms and so on, and the test fails once one would pass a minute.
  for (auto deadline = std::chrono::milliseconds(300); pid_line.empty(); deadline *= 2) {
    ASSERT_LE(deadline, std::chrono::minutes(1)) << "the script never wrote its grandchild's pid";
    std::filesystem::remove(pid_file);
    auto result = probe_candidate(path, "{}", ProbeLimits{deadline});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProbeFailure::Kind::TimedOut);
    if (std::filesystem::exists(pid_file) && testing::slurp(pid_file).ends_with('\n'))
      pid_line = testing::slurp(pid_file);
  }
  // Each timeout must kill the script's whole group, grandchild included; otherwise the wait below
  // never ends.
  const pid_t grandchild = static_cast<pid_t>(std::stol(pid_line));
  // Killed, but reaped by whoever inherited it: wait for that, not a time.
  while (!process_gone(grandchild)) ::usleep(10000);
  SUCCEED();
}

TEST_F(ProbeCandidate, CandidateThatNeverReadsALargeHandoff) {
  const std::string path =
      candidate_script(dir_.path(), "deaf", "printf '%s\\n' '" + encode_probe_answer(sound_answer()) + "'");
  // The script never reads this 4 MiB handoff, yet the probe must still collect its answer instead
  // of blocking on the write.
  auto result = probe_candidate(path, std::string(4u << 20, 'x'));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->resume_ok);
}

TEST_F(ProbeCandidate, ScriptAnswersMeetTheChecks) {
  const std::string hash(64, 'e');
  const struct {
    const char* name;
    std::function<void(ProbeAnswer&)> edit;
    std::optional<std::string> reason;
  } cases[] = {
      {"sound", [](ProbeAnswer&) {}, std::nullopt},
      {"another surface", [](ProbeAnswer& a) { a.surface = std::string(64, '1'); },
       "the candidate's tool surface differs from what the client holds"},
      {"no such protocol", [](ProbeAnswer& a) { a.protocols = {"2024-11-05"}; },
       "the candidate does not support the negotiated protocol version 2025-06-18"},
      {"build id in capitals", [](ProbeAnswer& a) { a.build_id = std::string(64, 'E'); },
       "the candidate's self-hash is not the validated hash"},
  };
  for (const auto& c : cases) {
    ProbeAnswer a = sound_answer();
    c.edit(a);
    const std::string path = candidate_script(
        dir_.path(), "judged", "cat >/dev/null\nprintf '%s\\n' '" + encode_probe_answer(a) + "'");
    auto answer = probe_candidate(path, "{}");
    ASSERT_TRUE(answer) << c.name;
    // Answers pass through a real script unchanged, then meet the same refusals as the direct
    // checks; an uppercase hash fails because the comparison is exact.
    EXPECT_EQ(check_probe_answer(*answer, hash, std::string("2025-06-18")), c.reason) << c.name;
  }
}

TEST(ProbeOutput, DrainStopsPastTheCap) {
  testing::TempDir dir;
  const auto file = dir.path() / "big";
  testing::put(file, std::string(100000, 'y'));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string output;
  bool done = false;
  // With a cap of 50000 the drain reads until past the cap and sets done; it reads in pieces, so
  // it may overshoot by up to 4096 bytes.
  drain_probe_output(output, done, fd, 50000);
  EXPECT_TRUE(done);
  EXPECT_GT(output.size(), 50000u);
  EXPECT_LE(output.size(), 50000u + 4096u);
  const std::size_t kept = output.size();
  drain_probe_output(output, done, fd, 50000);  // done: nothing more is read
  EXPECT_EQ(output.size(), kept);
  ::close(fd);
  bool not_done = false;
  // A descriptor of -1 is not read, leaving done false.
  drain_probe_output(output, not_done, -1);
  EXPECT_FALSE(not_done);
}

TEST(ProbeAnswerCheck, RefusalsInOrder) {
  const std::string hash(64, 'e');
  const struct {
    const char* name;
    std::function<void(ProbeAnswer&)> edit;
    std::optional<std::string> negotiated;
    std::optional<std::string> reason;
  } cases[] = {
      {"sound", [](ProbeAnswer&) {}, "2025-06-18", std::nullopt},
      {"format 2", [](ProbeAnswer& a) { a.handoff = 2; }, std::nullopt,
       "the candidate accepts handoff format 2, not 1"},
      {"decoder refused", [](ProbeAnswer& a) { a.resume_ok = false; }, std::nullopt,
       "the candidate's decoder refused the handoff"},
      {"hash case", [](ProbeAnswer& a) { a.build_id = std::string(64, 'E'); }, std::nullopt,
       "the candidate's self-hash is not the validated hash"},
      {"surface", [](ProbeAnswer& a) { a.surface = std::string(64, '0'); }, std::nullopt,
       "the candidate's tool surface differs from what the client holds"},
      {"protocol missing", [](ProbeAnswer&) {}, "2025-03-26",
       "the candidate does not support the negotiated protocol version 2025-03-26"},
      {"never initialized", [](ProbeAnswer& a) { a.protocols.clear(); }, std::nullopt, std::nullopt},
      {"first refusal wins",
       [](ProbeAnswer& a) {
         a.resume_ok = false;
         a.surface = "";
       },
       std::nullopt, "the candidate's decoder refused the handoff"},
  };
  for (const auto& c : cases) {
    ProbeAnswer a = sound_answer();
    c.edit(a);
    // Refusals come in a fixed order (format, decoder, self-hash, surface, protocol) and only the
    // first is returned. With no negotiated version the protocol check is skipped, so an empty
    // list passes.
    EXPECT_EQ(check_probe_answer(a, hash, c.negotiated), c.reason) << c.name;
  }
  // Protocol matching is exact: a trailing space makes it another version.
  EXPECT_FALSE(answer_supports_protocol({"2025-06-18 "}, "2025-06-18"));
}

}  // namespace
}  // namespace korvel
