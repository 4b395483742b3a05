/*
 * Tests for telling running doorway processes apart: classify_running_doorways combines
 * process-table rows, registrations and image records with the installed build and its change
 * time. The tests also cover the advice line written for each state and reading registrations from
 * a directory. The helpers give every process the start text "T<pid>", so rows, registrations and
 * images match on pid and start text.
 */
#include "doorway/running_doorways.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

// The installed build id that current records are compared against.
const std::string kInstalled = "i1";

// The numeric start defaults to 100, after the default installed_changed of 50, so an unregistered
// row counts as started after the install unless given less.
ProcessEntry doorway_row(std::uint32_t pid, std::string user, std::string command,
                         std::optional<double> started = 100) {
  return ProcessEntry{pid, std::move(user), "T" + std::to_string(pid), started, std::move(command)};
}

Registration reg_of(std::uint32_t pid, std::string build, std::string label = "codex") {
  return Registration{pid,
                      "T" + std::to_string(pid),
                      std::move(build),
                      std::move(label),
                      "0.9.4",
                      "e",
                      0,
                      0,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
}

ImageRecord image_of(std::uint32_t pid, std::string build, std::string state = "running") {
  return ImageRecord{pid,
                     "T" + std::to_string(pid),
                     "h",
                     std::move(build),
                     "0.9.4",
                     std::nullopt,
                     0,
                     std::move(state),
                     std::nullopt,
                     0};
}

// Fills running_doorways in place on an inspection of "/opt/korvel" at build kInstalled.
DoorwayInspection classify(const InspectionInputs& inputs, std::optional<double> installed_changed = 50) {
  DoorwayInspection inspection{"/opt/korvel", kInstalled, installed_changed, std::nullopt};
  classify_running_doorways(inspection, inputs);
  return inspection;
}

// Own pid 1 and pid 35 ("korvel --client codex mcp") are not listed, and the rest are sorted by
// pid. Pid 12's registration names the installed build but its image names "old", so the image
// decides: stale. Pid 4400's transitioning image gives refreshing, and pid 31's registered build
// "unknown" gives build_unknown. Unrecorded rows depend on start: 40 < 50 is before the install,
// while 60 and no start are both plain unregistered.
TEST(RunningDoorways, ClassifiesEveryDoorwayInPidOrder) {
  InspectionInputs in;
  in.own_pid = 1;
  in.rows = std::vector<ProcessEntry>{
      doorway_row(1, "alice", "korvel doctor"),
      doorway_row(900, "alice", "/opt/korvel mcp"),          // registered, installed build
      doorway_row(12, "alice", "/old/korvel mcp"),           // image of another build
      doorway_row(4400, "alice", "korvel mcp --label x"),    // transitioning
      doorway_row(30, "bob", "korvel mcp"),                  // another user's, records notwithstanding
      doorway_row(31, "alice", "korvel mcp"),                // build unknown
      doorway_row(32, "alice", "korvel mcp", 40),            // no records, before the install
      doorway_row(33, "alice", "korvel mcp", 60),            // no records, after it
      doorway_row(34, "alice", "korvel mcp", std::nullopt),  // no records, start unknown
      doorway_row(35, "alice", "korvel --client codex mcp"),
  };
  in.registrations = {reg_of(900, kInstalled, "claude-code"), reg_of(12, kInstalled), reg_of(30, kInstalled),
                      reg_of(31, "unknown")};
  in.registrations[0].client_wording = std::string(CLIENT_WORDING_ID);
  in.registrations[1].client_wording = "old";
  in.images = {image_of(12, "old"), image_of(4400, kInstalled, "transitioning"), image_of(30, kInstalled)};

  auto inspection = classify(in);
  ASSERT_TRUE(inspection.running_doorways.has_value());
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const RunningDoorway& d : *inspection.running_doorways)
    got.emplace_back(d.pid, std::string(doorway_state_word(d.state)));
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{12, "stale"},
                                                                     {30, "other_user"},
                                                                     {31, "build_unknown"},
                                                                     {32, "unregistered_before_install"},
                                                                     {33, "unregistered"},
                                                                     {34, "unregistered"},
                                                                     {900, "current"},
                                                                     {4400, "refreshing"}}));
  // d[0] is pid 12: stamped "old", it does not hold the current wording, and its program is the
  // command's first word. d[1] is pid 30: another user's records are not used. d[6] is pid 900
  // with the current wording. d[5] is pid 34 with no registration, so its wording is unknown.
  const auto& d = *inspection.running_doorways;
  EXPECT_TRUE(d[0].has_image_record);
  EXPECT_EQ(d[0].holds_current_wording, false);
  EXPECT_EQ(d[0].program, "/old/korvel");
  EXPECT_EQ(d[1].label, "unknown");
  EXPECT_FALSE(d[1].has_image_record);
  EXPECT_EQ(d[6].holds_current_wording, true);
  EXPECT_EQ(d[6].label, "claude-code");
  EXPECT_EQ(d[5].holds_current_wording, std::nullopt);
}

// No list without a table, nor when the table lacks the inspecting process's own pid.
TEST(RunningDoorways, NoListWithoutATableOrOurOwnRow) {
  InspectionInputs in;
  EXPECT_FALSE(classify(in).running_doorways.has_value());
  in.rows = std::vector<ProcessEntry>{doorway_row(2, "alice", "korvel mcp")};
  in.own_pid = 1;
  EXPECT_FALSE(classify(in).running_doorways.has_value());
}

TEST(RunningDoorways, UnreadableInstalledProgramMakesRecordedBuildsStale) {
  InspectionInputs in;
  in.own_pid = 5;
  in.rows = std::vector<ProcessEntry>{doorway_row(5, "alice", "korvel mcp", 10)};
  in.registrations = {reg_of(5, kInstalled)};
  // Without a readable installed build, any recorded build is stale, while a row without records
  // is unregistered even with no install time.
  DoorwayInspection inspection{"/missing", std::nullopt, std::nullopt, std::nullopt};
  classify_running_doorways(inspection, in);
  EXPECT_EQ((*inspection.running_doorways)[0].state, DoorwayState::Stale);
  in.registrations.clear();
  // The same inspection is reused, with the list cleared before classifying again.
  inspection.running_doorways.reset();
  classify_running_doorways(inspection, in);
  EXPECT_EQ((*inspection.running_doorways)[0].state, DoorwayState::Unregistered);
}

// Labels "codex" and "claude-code" choose which client to restart or reopen, and "unknown" is
// shown as "unknown client". Stale advice depends on the refresh text: a "unsupported:" or
// "deferred:" text gives its own wording. Without one, an image record means the doorway refreshes
// itself, and no image record means it cannot. An other-user row names the user and is not
// inspected.
TEST(RunningDoorways, AdviceLines) {
  auto doorway = [](std::string label, DoorwayState state, bool image = true,
                    std::optional<std::string> refresh = std::nullopt) {
    return RunningDoorway{
        "bob", std::move(label), "Fri Dec 11 05:55:35 2026", "/old/korvel", std::move(refresh), state, 412,
        image, std::nullopt};
  };
  // For an unknown client both the Codex and the Claude Code steps are given.
  const std::string both =
      "restart the Codex (ChatGPT) app and reopen the Claude Code sessions that were open before the installation";
  const std::pair<RunningDoorway, std::string> cases[] = {
      {doorway("codex", DoorwayState::Stale, false),
       "codex, pid 412, started Fri Dec 11 05:55:35 2026 UTC: runs another build (/old/korvel), one that cannot refresh itself; restart the Codex (ChatGPT) app (once: the doorway that replaces it refreshes itself after later upgrades)"},
      {doorway("claude-code", DoorwayState::Stale),
       "claude-code, pid 412, started Fri Dec 11 05:55:35 2026 UTC: runs another build (/old/korvel); it refreshes itself at its next idle moment, no restart needed"},
      {doorway("codex", DoorwayState::Stale, true, "unsupported: too old"),
       "codex, pid 412, started Fri Dec 11 05:55:35 2026 UTC: runs another build and cannot take the installed one (unsupported: too old); restart the Codex (ChatGPT) app"},
      {doorway("claude-code", DoorwayState::Stale, true, "deferred: busy"),
       "claude-code, pid 412, started Fri Dec 11 05:55:35 2026 UTC: runs another build; its refresh is deferred (deferred: busy) and retried on its own; if it stays so, reopen the Claude Code session it serves"},
      {doorway("x", DoorwayState::Refreshing),
       "x, pid 412, started Fri Dec 11 05:55:35 2026 UTC: replacing its image with the installed build now"},
      {doorway("unknown", DoorwayState::Unregistered),
       "unknown client, pid 412, started Fri Dec 11 05:55:35 2026 UTC (after this installation, no registration): not started from this build (/old/korvel)"},
      {doorway("unknown", DoorwayState::UnregisteredBeforeInstall),
       "unknown client, pid 412, started Fri Dec 11 05:55:35 2026 UTC (before this installation, no registration): it predates this release and is likely on a previous build; " +
           both},
      {doorway("codex", DoorwayState::BuildUnknown),
       "codex, pid 412, started Fri Dec 11 05:55:35 2026 UTC: its build could not be told (its executable was replaced in the second it started); if it was open before this installation, restart the Codex (ChatGPT) app"},
      {doorway("unknown", DoorwayState::OtherUser),
       "another user's (bob), pid 412, started Fri Dec 11 05:55:35 2026 UTC: not inspected"},
  };
  for (const auto& [d, line] : cases) EXPECT_EQ(describe_running_doorway(d), line);
}

TEST(RunningDoorways, ReadsRegistrationsWhateverTheirNames) {
  testing::TempDir dir;
  const auto own = static_cast<std::uint32_t>(::getpid());
  Registration r = reg_of(own, "b", "codex");
  // The file has no ".json" name, yet collect_registrations still reads it.
  testing::put(doorways_dir() / "renamed", encode_registration(r));
  auto found = collect_registrations(doorways_dir());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "codex");
  // The whole inspection on this machine: this test process is no doorway.
  auto inspection = inspect_running_doorways(dir.path() / "missing");
  EXPECT_FALSE(inspection.installed_build.has_value());
  EXPECT_FALSE(inspection.installed_changed.has_value());
  ASSERT_TRUE(inspection.running_doorways.has_value());
}

}  // namespace
}  // namespace korvel
