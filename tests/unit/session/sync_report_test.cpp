// What `sync` makes of a tick: the outcome word, the continuation delay and
// the text report.
#include <gtest/gtest.h>

#include "backend/cooldown.hpp"
#include "session/sync_text.hpp"
#include "session/tick_outcome.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

ChannelSyncReport report_named(std::string name = "general", std::string workspace = "research") {
  ChannelSyncReport r;
  r.channel_name = std::move(name);
  r.workspace_name = std::move(workspace);
  // The mirror path is fixed, so the expected mirror line is the same in every case.
  r.mirror_path = "/h/.korvel/mirror/c1";
  return r;
}

std::vector<RemainingSession> rows(std::initializer_list<std::optional<std::string>> reasons) {
  std::vector<RemainingSession> out;
  // Every row uses session s. A nullopt reason is counted as failed in the text, not as deferred.
  for (const auto& reason : reasons) out.push_back({"s", reason});
  return out;
}

TEST(TickOutcomeWord, Rules) {
  auto word = [](std::vector<ChannelSyncReport> reports, bool budget = false) {
    // The middle field is false in every call; only the reports and the budget flag vary.
    return std::string(tick_outcome_word(TickOutcome{std::move(reports), false, budget}));
  };
  ChannelSyncReport errors = report_named();
  errors.errors = {"boom"};
  ChannelSyncReport blocking = report_named();
  blocking.blocking_failures = 1;
  ChannelSyncReport waiting = report_named();
  waiting.obligation_faults.push_back({"s", FaultRecord{"network", {}, "old", 1}});
  ChannelSyncReport parked = report_named();
  parked.remaining = rows({"parked"});

  EXPECT_EQ(word({}), "synced");
  // A spent time budget turns an otherwise clean tick into progress.
  EXPECT_EQ(word({}, true), "progress");
  EXPECT_EQ(word({report_named()}), "synced");
  EXPECT_EQ(word({errors}), "error");
  // Errors with a blocking failure read blocked, while a blocking failure alone, as the last check
  // shows, still reads synced.
  EXPECT_EQ(word({errors, blocking}), "blocked");
  // An obligation fault counts as an error even with no error messages.
  EXPECT_EQ(word({waiting}), "error");
  // Parked work is progress, not an error.
  EXPECT_EQ(word({parked}), "progress");
  EXPECT_EQ(word({blocking}), "synced");
}

TEST(ContinuationDelay, Rules) {
  testing::TempDir home;
  ServiceState service;
  const double now = 1'000'000;
  auto delay = [&](std::vector<ChannelSyncReport> reports, bool budget = false, double jitter = 1.0) {
    return continuation_delay_secs(TickOutcome{std::move(reports), false, budget}, service, now, jitter);
  };
  auto retry_at = [](double t) {
    ChannelSyncReport r = report_named();
    r.earliest_retry_unix = t;
    return r;
  };
  ChannelSyncReport parked = report_named();
  parked.remaining = rows({"parked"});
  ChannelSyncReport slots = report_named();
  slots.remaining = rows({"parked", "slots"});
  ChannelSyncReport skipped = report_named();
  skipped.skipped = "cooldown";
  skipped.cooldown_until_unix = now + 50;

  // No reports, or only parked work, need no continuation.
  EXPECT_EQ(delay({}), std::nullopt);
  EXPECT_EQ(delay({parked}), std::nullopt);
  EXPECT_EQ(delay({}, true), 1u);
  EXPECT_EQ(delay({slots}), 1u);
  // A spent budget, a slot wait and a channel skipped for cooldown each ask for a run 1 s later.
  // The skipped channel's own cooldown end, 50 s away, is not used.
  EXPECT_EQ(delay({skipped}), 1u);
  EXPECT_EQ(delay({retry_at(now + 10)}), 10u);
  // The earliest retry wins and is rounded up, so 10.2 s gives 11.
  EXPECT_EQ(delay({retry_at(now + 10.2), retry_at(now + 30)}), 11u);
  // A retry already past is raised to 1 s, and one 7200 s away is capped at 1800 s.
  EXPECT_EQ(delay({retry_at(now - 100)}), 1u);
  EXPECT_EQ(delay({retry_at(now + 7200)}), 1800u);

  // A cooldown in force wins, jittered and never above an hour.
  set_process_cooldown(service, Cooldown{now + 100, "retry_after", 429, 1, now});
  // The process cooldown 100 s ahead replaces the 10 s retry, and jitter multiplies it: 100 × 1.19
  // = 119 and 100 × 0.8 = 80.
  EXPECT_EQ(delay({retry_at(now + 10)}, false, 1.0), 100u);
  EXPECT_EQ(delay({}, false, 1.19), 119u);
  EXPECT_EQ(delay({}, false, 0.8), 80u);
  set_process_cooldown(service, Cooldown{now + 90'000, "retry_after", 429, 1, now});
  // 90000 × 1.19 s is held at 3600 even with the budget flag set.
  EXPECT_EQ(delay({}, true, 1.19), 3600u);
}

std::string first_line(const ChannelSyncReport& r) {
  std::string block = print_sync_report({r}).front();
  // Only the text up to the first newline, the summary line, is compared.
  return block.substr(0, block.find('\n'));
}

TEST(SyncText, FirstLineAndPendingSummary) {
  ChannelSyncReport r = report_named();
  EXPECT_EQ(print_sync_report({r}),
            std::vector<std::string>{
                "#general  (research)  \u2191 0 uploaded   \u2193 0 downloaded   = 0 up-to-date\n"
                "  mirror: /h/.korvel/mirror/c1"});
  const std::string head = "#general  (research)  \u2191 0 uploaded   \u2193 0 downloaded   = 0 up-to-date";
  struct Case {
    std::vector<RemainingSession> remaining;
    std::string suffix;
  } cases[] = {
      {rows({"backoff", "backoff"}), "   \u29d6 2 in progress or deferred (retry not due yet)"},
      {rows({"backoff", "backoff", "slots", "parked"}),
       "   \u29d6 4 in progress or deferred (2 retry not due yet, 1 parked, 1 waiting for a transfer slot)"},
      {rows({"drain", "staging_removed"}), "   \u29d6 2 in progress or deferred (stopped for a purge)"},
      {rows({"denied"}), "   \u29d6 1 in progress or deferred (denied)"},
      {rows({"denied", "locked", "locked"}),
       "   \u29d6 3 in progress or deferred (2 held by another sync, 1 denied)"},
      {rows({std::nullopt, std::nullopt, std::nullopt}), "   \u2717 3 failed"},
      {rows({"budget", "cooldown", std::nullopt}),
       "   \u29d6 2 in progress or deferred (1 service cooldown, 1 time budget reached)   \u2717 1 failed"},
  };
  // From the table: a single reason kind is named without a count, while several kinds each get a
  // count. drain and staging_removed both read "stopped for a purge". Parts need not follow input
  // order (budget comes first in, cooldown first out). Sessions with no reason are counted apart
  // as failed.
  for (const Case& c : cases) {
    r.remaining = c.remaining;
    EXPECT_EQ(first_line(r), head + c.suffix);
  }
  r.remaining.clear();
  r.uploaded = {"a"};
  r.downloaded = {"b", "c"};
  r.up_to_date = 4;
  // Sessions missing locally add a parenthesised note after the counts.
  r.missing_local = {"m1", "m2"};
  EXPECT_EQ(
      first_line(r),
      "#general  (research)  \u2191 1 uploaded   \u2193 2 downloaded   = 4 up-to-date   (2 of my sessions not on this machine)");
}

TEST(SyncText, DetailLinesInOrder) {
  // The escape byte and the U+202E character in the names are both printed as U+FFFD.
  ChannelSyncReport r = report_named("c\x1b[31m", "w\u202e");
  r.download_transfer = {0, 3, 0, 0};
  // Transfers with counts but zero bytes print no transfer line.
  EXPECT_EQ(print_sync_report({r}).front().find("transfer:"), std::string::npos);  // no bytes, no line
  // With upload {1, 2, 300, 400}, the line reads "2 delta / 1 full, 400 of 300 bytes sent".
  r.upload_transfer = {1, 2, 300, 400};
  r.download_transfer = {3, 4, 50, 60};
  r.skipped = "archived";
  r.retired = {"x"};
  r.reclaimed = 1;
  r.reclaim_failed = {"sessions/a.g1.s1", "sessions/b.g1.s1"};
  r.legacy_renames = {"a -> b", "c -> d"};
  r.errors = {"first", "second"};
  // Errors in the tick add the closing manifest line after the error lines.
  EXPECT_EQ(
      print_sync_report({r}).front(),
      "#c\ufffd[31m  (w\ufffd)  \u2191 0 uploaded   \u2193 0 downloaded   = 0 up-to-date\n"
      "  transfer: \u2191 2 delta / 1 full, 400 of 300 bytes sent; \u2193 4 delta / 3 full, 60 of 50 bytes received\n"
      "  mirror: /h/.korvel/mirror/c1\n"
      "  download-only: the channel is archived (nothing uploaded)\n"
      "  retired: 1 session(s) no longer share to this channel\n"
      "  reclaimed: 1 stored object no layout needs any more\n"
      "  reclaim: sessions/a.g1.s1\n"
      "  reclaim: sessions/b.g1.s1\n"
      "  legacy mirror renames: 2\n"
      "  error: first\n"
      "  error: second\n"
      "  manifest: previous kept (this tick had errors; last_sync_at unchanged)");
  r.reclaimed = 2;
  // The reclaimed sentence takes the plural at 2.
  EXPECT_NE(print_sync_report({r}).front().find("reclaimed: 2 stored objects no layout"), std::string::npos);
}

TEST(SyncText, SkipSentences) {
  struct Case {
    const char* word;
    const char* sentence;
  } cases[] = {
      {"frozen", "download-only: the channel is frozen (nothing uploaded)"},
      {"budget",
       "not attempted in this run: the time budget was spent; the background sync continues with this channel"},
      {"cooldown",
       "not attempted: the service asked for a cooldown; the background sync resumes when it ends"},
      {"retired",
       "retired: the channel is gone or this account no longer belongs to it (nothing more read or written)"},
      {"deleting", "skipped: the channel is being deleted (nothing read or written)"},
      {"draining", "stopped: this channel's local copy is being removed by a purge (nothing more written)"},
      {"stale_lifecycle",
       "stopped: this work was claimed before the Korvel home was purged or re-initialized (nothing written)"},
      {"paused", "skipped: paused"},
  };
  for (const Case& c : cases) {
    ChannelSyncReport r = report_named();
    r.skipped = c.word;
    std::string block = print_sync_report({r}).front();
    // The sentence is on the last line: rfind finds its newline, and the two extra characters skip
    // the indent.
    EXPECT_EQ(block.substr(block.rfind('\n') + 3), c.sentence) << c.word;
  }
  // No reports give no blocks.
  EXPECT_TRUE(print_sync_report({}).empty());
}

}  // namespace
}  // namespace korvel
