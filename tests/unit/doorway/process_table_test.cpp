/*
 * Tests the process table used to find running doorways. parse_ps_line splits one ps row into pid,
 * user, the five-field lstart text and the command, and derives a start time when lstart parses.
 * list_processes runs ps, or a given program, and keeps the rows that parse. is_doorway_command
 * picks out commands that run the mcp subcommand, and file_build_id and own_build_identity give a
 * program file's digest.
 */
#include "doorway/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::TempDir;

TEST(ProcessTable, ParsesRows) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> pid;  // nullopt: the row is skipped
    std::string user, lstart, command;
    std::optional<double> started;
  };
  // A row needs a pid that fits 32 bits (a leading + passes, a - does not), then a user and five
  // lstart fields joined by single spaces; the command is the trimmed rest and may be empty. A
  // lowercase month or a time without seconds keeps the row but leaves started unset.
  const Case cases[] = {
      {"  412 alice Fri Dec 11 05:55:35 2026 /usr/local/bin/korvel mcp --label codex", 412, "alice",
       "Fri Dec 11 05:55:35 2026", "/usr/local/bin/korvel mcp --label codex", 1796968535.0},
      {"7 bob Thu Dec  3 09:00:01 2026 korvel mcp", 7, "bob", "Thu Dec 3 09:00:01 2026", "korvel mcp",
       1796288401.0},
      {"+8 bob Thu dec 3 09:00:01 2026 x", 8, "bob", "Thu dec 3 09:00:01 2026", "x", std::nullopt},
      {"9 bob Thu Dec 3 09:00:01 2026", 9, "bob", "Thu Dec 3 09:00:01 2026", "", 1796288401.0},
      {"9 bob Thu Dec 3 09:00:01 2026  \t ", 9, "bob", "Thu Dec 3 09:00:01 2026", "", 1796288401.0},
      {"10 bob Thu Dec 3 9:x:00:01 2026 y", 10, "bob", "Thu Dec 3 9:x:00:01 2026", "y", 1796288401.0},
      {"11 bob Thu Dec 3 09:00 2026 y", 11, "bob", "Thu Dec 3 09:00 2026", "y", std::nullopt},
      {"9 bob Thu Dec 3 09:00:01", std::nullopt, "", "", "", std::nullopt},
      {"-12 bob Thu Dec 3 09:00:01 2026 x", std::nullopt, "", "", "", std::nullopt},
      {"abc bob Thu Dec 3 09:00:01 2026 x", std::nullopt, "", "", "", std::nullopt},
      {"4294967296 bob Thu Dec 3 09:00:01 2026 x", std::nullopt, "", "", "", std::nullopt},
      {"12", std::nullopt, "", "", "", std::nullopt},
      {"", std::nullopt, "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto row = parse_ps_line(c.line);
    ASSERT_EQ(row.has_value(), c.pid.has_value()) << c.line;
    if (!row) continue;
    EXPECT_EQ(row->pid, *c.pid) << c.line;
    EXPECT_EQ(row->user, c.user) << c.line;
    EXPECT_EQ(row->lstart, c.lstart) << c.line;
    EXPECT_EQ(row->command, c.command) << c.line;
    EXPECT_EQ(row->started, c.started) << c.line;
  }
}

TEST(ProcessTable, RecognisesDoorwayCommands) {
  // A match needs a first word whose last path part is exactly the program name and a second word
  // that is exactly mcp, however many spaces lie between; the first word comes back as written.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"korvel mcp", "korvel"},
      {"/Applications/x/korvel mcp --resume-fd 3", "/Applications/x/korvel"},
      {"./korvel  mcp", "./korvel"},
      {"korvel --client codex mcp", std::nullopt},
      {"korvel-dev mcp", std::nullopt},
      {"korvel", std::nullopt},
      {"/usr/bin/env korvel mcp", std::nullopt},
      {"korvel mcpx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, program] : cases) EXPECT_EQ(is_doorway_command(command), program) << command;
}

TEST(ProcessTable, ListsThisProcessThroughPs) {
  auto rows = list_processes();
  ASSERT_TRUE(rows.has_value());
  const auto own = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(rows->begin(), rows->end(), [&](const ProcessEntry& r) { return r.pid == own; });
  ASSERT_NE(it, rows->end());
  EXPECT_TRUE(it->started.has_value());
  // This test's own row, read from the real ps, has a parsed start and an lstart of five fields
  // joined by four single spaces.
  EXPECT_EQ(std::count(it->lstart.begin(), it->lstart.end(), ' '), 4);
}

TEST(ProcessTable, FailingPsGivesNoTable) {
  TempDir dir;
  const auto fake = dir.path() / "ps";
  testing::put(fake, "#!/bin/sh\necho '1 root Thu Dec 3 09:00:01 2026 korvel mcp'\nexit 1\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // A nonzero exit discards the table even though a valid row was printed; a program that cannot
  // run gives none either.
  EXPECT_FALSE(list_processes(kDoorwayPsFormat, fake.string()).has_value());
  EXPECT_FALSE(list_processes(kDoorwayPsFormat, (dir.path() / "missing").string()).has_value());
}

TEST(ProcessTable, StandInPsSeesTheColumnsAndTheEnvironment) {
  TempDir dir;
  const auto fake = dir.path() / "ps";
  testing::put(
      fake,
      "#!/bin/sh\nprintf '3 u Thu Dec 3 09:00:01 2026 %s %s %s %s %s\\r\\nnot a row\\n' \"$1\" \"$2\" \"$3\" \"$LC_ALL\" \"$TZ\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto rows = list_processes("pid=,user=,lstart=,comm=", fake.string());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The fake ps prints its first three arguments and two environment variables as the command.
  // This shows ps runs with -axww -o and the format, under LC_ALL=C and TZ=UTC; the CR is trimmed
  // and the row that does not parse is skipped.
  EXPECT_EQ((*rows)[0].command, "-axww -o pid=,user=,lstart=,comm= C UTC");
}

TEST(ProcessTable, FileBuildIds) {
  TempDir dir;
  testing::put(dir.path() / "empty", "");
  testing::put(dir.path() / "abc", "abc");
  EXPECT_EQ(file_build_id(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_build_id(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(file_build_id(dir.path()).has_value());
  // A directory or a missing path has no build id.
  EXPECT_FALSE(file_build_id(dir.path() / "missing").has_value());
}

TEST(ProcessTable, OwnBuildIdentityOnlyForAnImageOlderThanTheStart) {
  TempDir dir;
  const auto exe = dir.path() / "korvel";
  testing::put(exe, "abc");
  const double changed = *file_change_time(exe);
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The id is given only when the file last changed strictly before the start. A change at or
  // after the start, no start, or no file gives the text unknown, since the bytes on disk may not
  // be those running.
  EXPECT_EQ(own_build_identity(exe, changed + 1), abc);
  EXPECT_EQ(own_build_identity(exe, changed), "unknown");
  EXPECT_EQ(own_build_identity(exe, changed - 1), "unknown");
  EXPECT_EQ(own_build_identity(exe, std::nullopt), "unknown");
  EXPECT_EQ(own_build_identity(dir.path() / "missing", changed + 1), "unknown");
}

}  // namespace
}  // namespace korvel
