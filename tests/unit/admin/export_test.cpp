/*
 * Tests three parts of channel export. classify_export_channel turns a sync report into a verdict.
 * channel_state gives a channel row's state word. list_channel_files lists a channel directory.
 */
#include "admin/export.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Flattens the verdict variant into a single string so that each table row can compare one value.
// The incomplete case carries its reason.
std::string verdict_text(const ChannelVerdict& verdict) {
  if (std::holds_alternative<ChannelComplete>(verdict)) return "complete";
  if (std::holds_alternative<ChannelBeingDeleted>(verdict)) return "being deleted";
  return "incomplete: " + std::get<ChannelIncomplete>(verdict).reason;
}

TEST(ExportChannel, Classification) {
  using Words = std::vector<std::optional<std::string>>;
  struct Case {
    std::vector<std::string> errors;
    Words remaining;
    std::optional<std::string> skipped;
    std::string want;
  } cases[] = {
      {{}, {}, std::nullopt, "complete"},
      {{}, {}, "export", "complete"},
      {{}, {}, "frozen", "complete"},
      {{}, {}, "archived", "complete"},
      {{}, {}, "deleting", "being deleted"},
      {{}, {}, "retired", "incomplete: the run did not perform an export (retired)"},
      {{"a failed", "b failed"}, {"parked"}, "export", "incomplete: a failed; b failed"},
      {{},
       {"parked", std::nullopt, "parked"},
       "export",
       "incomplete: 3 session(s) not yet complete (failed, parked)"},
      {{}, {"backoff"}, "deleting", "incomplete: 1 session(s) not yet complete (backoff)"},
  };
  // From the cases: errors, joined with "; ", win over remaining sessions. Remaining sessions win
  // over a "deleting" skip. A session with no word counts as "failed", and each distinct word
  // appears once. Among skips, only "retired" is incomplete when nothing remains.
  for (const Case& c : cases) {
    ChannelSyncReport report;
    report.errors = c.errors;
    for (const auto& word : c.remaining) report.remaining.push_back({"s", word});
    report.skipped = c.skipped;
    EXPECT_EQ(verdict_text(classify_export_channel(report)), c.want) << c.want;
  }
}

TEST(ExportChannel, StateWords) {
  ChannelRow row;
  // A default row is active. deleting_at outranks archived_at once both are set.
  EXPECT_EQ(channel_state(row), "active");
  row.archived_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(channel_state(row), "archived");
  row.deleting_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(channel_state(row), "deleting");
}

TEST(ExportChannel, ListsRegularFilesByNameBytes) {
  testing::TempDir tmp(false);
  const fs::path dir = tmp.path() / "ch";
  for (const char* name : {"a.jsonl", "B", "a", ".sync-state.json", ".health.json"})
    testing::put(dir / name, "x");
  fs::create_directories(dir / ".staging" / "s1");
  testing::put(tmp.path() / "outside", "y");
  fs::create_symlink(tmp.path() / "outside", dir / "linked");
  fs::create_symlink(dir / ".staging", dir / "dirlink");
  fs::create_symlink(tmp.path() / "missing", dir / "dangling");
  // Only regular files and links to regular files are listed, and .sync-state.json is left out.
  // Directories, links to directories and dangling links are skipped. Names sort by byte value, so
  // "B" precedes "a".
  auto names = list_channel_files(dir);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{".health.json", "B", "a", "a.jsonl", "linked"}));
  auto missing = list_channel_files(tmp.path() / "nothing");
  ASSERT_FALSE(missing);
  // A missing directory is an Other error rather than an empty list.
  EXPECT_EQ(missing.error().kind, ErrorKind::Other);
}

}  // namespace
}  // namespace korvel
