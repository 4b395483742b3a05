/*
 * Unit tests for the per-session trigger record kept under the hook-sync directory. They cover its
 * JSON encoding and strict parsing, the rule that decides whether a session is pending, the empty
 * marker files that index pending sessions, the naming of record files, and the per-session locks.
 * Records are written through write_trigger_state, which keeps the pending marker in step with
 * trigger_is_pending, and read back through read_trigger_state or peek_trigger_state. Locks are
 * checked against the lifecycle reset marker and against lifecycle-bound claims. Each test gets
 * its own TempDir, so no files carry over between cases.
 */
#include "session/trigger_state.hpp"

#include <gtest/gtest.h>

#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "session/trigger_lock.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::TempDir;

// Record files are named <client>-<session>.json inside the hook-sync directory.
fs::path record_file(const std::string& name) { return hook_sync_dir() / (name + ".json"); }

// The encoding is two-space pretty JSON in field declaration order, with times as doubles (0
// becomes 0.0), counts as integers and quotes escaped. Parsing the output gives back the same
// state.
TEST(TriggerRecord, WrittenPrettyInDeclaredOrder) {
  TriggerState s;
  s.last_spawn_unix = 1700000000.5;
  s.last_outcome = "synced";
  s.pending_unix = 12;
  s.transcript_path = "/t/\"a\".jsonl";
  s.retry_count = 3;
  s.reconcile_attempts = 2;
  EXPECT_EQ(encode_trigger_state(s),
            "{\n"
            "  \"last_spawn_unix\": 1700000000.5,\n"
            "  \"last_outcome\": \"synced\",\n"
            "  \"outcome_unix\": 0.0,\n"
            "  \"pending_unix\": 12.0,\n"
            "  \"transcript_path\": \"/t/\\\"a\\\".jsonl\",\n"
            "  \"delayed_until_unix\": 0.0,\n"
            "  \"retry_count\": 3,\n"
            "  \"published_unix\": 0.0,\n"
            "  \"reconcile_attempts\": 2,\n"
            "  \"last_reconcile_unix\": 0.0,\n"
            "  \"work_owed_unix\": 0.0\n"
            "}");
  EXPECT_EQ(parse_trigger_state(encode_trigger_state(s)), s);
}

// Any damage makes the whole record read as defaults, never as a partial state. Damage covers a
// missing or empty file, invalid JSON, a non-object, a duplicated key, a negative, fractional,
// null or out-of-range count, a wrongly typed field, and trailing text.
TEST(TriggerRecord, DamageReadsAsDefaults) {
  TriggerState partial;
  partial.pending_unix = 5;
  partial.retry_count = 2;
  partial.last_outcome = "busy";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    TriggerState read;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"[1]", {}},
      {R"({"pending_unix":5,"pending_unix":6})", {}},
      {R"({"retry_count":-1})", {}},
      {R"({"retry_count":3.0})", {}},
      {R"({"retry_count":4294967296})", {}},
      {R"({"pending_unix":null})", {}},
      {R"({"last_outcome":7})", {}},
      {R"({"pending_unix":5} x)", {}},
      // Keys in any order, white space around, unknown keys and missing keys.
      {" \n{\"retry_count\":2,\"future\":[1],\"last_outcome\":\"busy\",\"pending_unix\":5}\n ", partial},
      {R"({"retry_count":4294967295})",
       [] {
         // 4294967295 is the largest uint32 and is accepted, while one more is rejected in the
         // case above.
         TriggerState s;
         s.retry_count = 4294967295u;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.text) put(record_file("codex-s1"), *c.text);
    // read_trigger_state yields an optional, defaulted here, and peek_trigger_state must agree
    // with it in every case.
    EXPECT_EQ(read_trigger_state(hook_sync_dir(), safe_id("codex"), safe_id("s1")).value_or(TriggerState{}),
              c.read)
        << c.text.value_or("(no file)");
    EXPECT_EQ(peek_trigger_state("codex", "s1"), c.read);
  }
}

// Work is owed when pending_unix or work_owed_unix is non-zero. Four retries or three resumptions
// park it, and a "blocked" outcome stops it. A "missing" outcome stops it unless the owed time is
// newer than outcome_unix: pending 5 over outcome 4 is pending, but 5 over 5 is not.
TEST(TriggerRecord, PendingRule) {
  auto with = [](auto change) {
    TriggerState s;
    s.pending_unix = 5;
    change(s);
    return s;
  };
  struct Case {
    std::string label;
    TriggerState state;
    bool pending;
  } cases[] = {
      {"owed", with([](TriggerState&) {}), true},
      {"nothing owed", TriggerState{}, false},
      {"work owed only", with([](TriggerState& s) { s.pending_unix = 0, s.work_owed_unix = 3; }), true},
      {"three retries", with([](TriggerState& s) { s.retry_count = 3; }), true},
      {"four retries park", with([](TriggerState& s) { s.retry_count = 4; }), false},
      {"two resumptions", with([](TriggerState& s) { s.reconcile_attempts = 2; }), true},
      {"three resumptions park", with([](TriggerState& s) { s.reconcile_attempts = 3; }), false},
      {"blocked", with([](TriggerState& s) { s.last_outcome = "blocked"; }), false},
      {"missing, older work", with([](TriggerState& s) { s.last_outcome = "missing", s.outcome_unix = 5; }),
       false},
      {"missing, newer work", with([](TriggerState& s) { s.last_outcome = "missing", s.outcome_unix = 4; }),
       true},
      {"missing, newer work, parked",
       with([](TriggerState& s) { s.last_outcome = "missing", s.outcome_unix = 4, s.retry_count = 4; }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_is_pending(c.state), c.pending) << c.label;
}

// One record is walked through retry and resumption counts. After each write the marker exists
// exactly when the pending rule holds: retry 4 removes it and retry 0 brings it back.
TEST(TriggerRecord, WriteKeepsTheMarkerByThePendingRule) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  fs::path marker = pending_marker_path(dir, safe_id("claude-code"), safe_id("s1"));
  TriggerState s;
  s.pending_unix = 5;
  s.retry_count = 3;
  struct Step {
    std::uint32_t retry_count, reconcile_attempts;
    bool marker;
  } steps[] = {{3, 0, true}, {4, 0, false}, {0, 0, true}, {0, 3, false}, {0, 2, true}};
  for (const auto& step : steps) {
    s.retry_count = step.retry_count;
    s.reconcile_attempts = step.reconcile_attempts;
    ASSERT_TRUE(write_trigger_state(dir, safe_id("claude-code"), safe_id("s1"), s));
    EXPECT_EQ(fs::exists(marker), step.marker) << step.retry_count << "/" << step.reconcile_attempts;
    EXPECT_EQ(read_trigger_state(dir, safe_id("claude-code"), safe_id("s1")).value_or(TriggerState{}), s);
  }
  // Record and marker are owner-only (0600). The marker is empty, because only its presence
  // counts.
  EXPECT_EQ(testing::mode_of(record_file("claude-code-s1")), 0600);
  EXPECT_EQ(testing::mode_of(marker), 0600);
  EXPECT_EQ(testing::slurp(marker), "");
}

// A file sitting where the pending marker directory belongs makes marker creation fail. The
// pending record is then not written at all, so no stored record claims to be pending without its
// marker.
TEST(TriggerRecord, PendingRecordIsNotWrittenWithoutItsMarker) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  put(dir / "pending", "a file where the marker directory belongs");
  TriggerState s;
  s.pending_unix = 5;
  EXPECT_FALSE(write_trigger_state(dir, safe_id("codex"), safe_id("s1"), s));
  EXPECT_FALSE(fs::exists(record_file("codex-s1")));
  s.pending_unix = 0;  // not pending: no marker needed
  EXPECT_TRUE(write_trigger_state(dir, safe_id("codex"), safe_id("s1"), s));
}

// Ids that could leave the directory or name nothing (traversal, a slash, an empty id) are
// rejected by trigger_ids. peek then returns defaults instead of reading a file outside, such as
// the escape.json planted in the home.
TEST(TriggerRecord, UnsafeNamesNeverBecomePaths) {
  TempDir tmp;
  put(tmp.home() / "escape.json", R"({"pending_unix":5})");
  for (auto [client, id] : {std::pair{"claude-code", "../../escape"},
                            {"claude-code", ""},
                            {"codex", "a/b"},
                            {"codex", ".."},
                            {"../x", "s1"}}) {
    EXPECT_FALSE(trigger_ids(client, id)) << client << " " << id;
    EXPECT_EQ(peek_trigger_state(client, id), TriggerState{}) << client << " " << id;
  }
  // Dots, underscores and hyphens are allowed inside a session id.
  auto ids = trigger_ids("codex", "s1.a_b-c");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->client.str(), "codex");
  EXPECT_EQ(ids->session_id.str(), "s1.a_b-c");
}

// A file name splits after a known client prefix followed by a hyphen, and the session part may be
// empty. A name that only resembles a client prefix, or lacks the hyphen, is rejected.
TEST(TriggerNames, FileNamesAndHomes) {
  struct NameCase {
    std::string name;
    std::optional<TriggerSession> parsed;
  } names[] = {{"claude-code-a", TriggerSession{"claude-code", "a"}},
               {"claude-code-", TriggerSession{"claude-code", ""}},
               {"codex-b-c", TriggerSession{"codex", "b-c"}},
               {"codex", std::nullopt},
               {"claude-codex-1", std::nullopt},
               {"other-c", std::nullopt}};
  for (const auto& c : names) EXPECT_EQ(parse_trigger_file_name(c.name), c.parsed) << c.name;

  // home_of_hook_sync_dir strips trailing separators and returns the parent when the last
  // component is hook-sync. Otherwise the input comes back unchanged, including a bare hook-sync
  // with no parent and a path ending in "..".
  struct HomeCase {
    fs::path dir, home;
  } homes[] = {{"/h/.korvel/hook-sync", "/h/.korvel"},
               {"/h/.korvel/hook-sync/", "/h/.korvel"},
               {"/h/.korvel/hook-sync//", "/h/.korvel"},
               {"rel/hook-sync", "rel"},
               {"/h/.korvel/hooks", "/h/.korvel/hooks"},
               {"/h/hook-sync/..", "/h/hook-sync/.."},
               {"hook-sync", "hook-sync"}};
  for (const auto& c : homes) EXPECT_EQ(home_of_hook_sync_dir(c.dir), c.home) << c.dir;
}

// Listing keeps only <client>-<session>.json names that parse. It skips lock files, dot files,
// temporary files and unknown clients, returns the rest sorted, and treats a missing directory as
// empty.
TEST(TriggerListing, SortedParsedRecordsOnly) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  for (auto name : {"codex-b.json", ".claude-code-a.lock", "claude-code-a.json", "other-c.json",
                    "claude-code-.json", "codex-z.json.tmp", ".codex-y.json"})
    put(dir / name, "{}");
  std::vector<TriggerSession> expected = {{"claude-code", ""}, {"claude-code", "a"}, {"codex", "b"}};
  EXPECT_EQ(list_trigger_states(dir), expected);
  EXPECT_TRUE(list_trigger_states(tmp.path() / "nowhere").empty());
}

// ensure_pending_index creates markers only for records that are pending now, not parked or
// published ones. It then writes an empty 0600 .indexed file.
TEST(TriggerIndex, MarksPendingRecordsOnce) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  put(record_file("claude-code-owed"), R"({"pending_unix":5})");
  put(record_file("codex-parked"), R"({"pending_unix":5,"retry_count":4})");
  put(record_file("codex-done"), R"({"published_unix":5})");
  ASSERT_TRUE(ensure_pending_index());
  EXPECT_TRUE(fs::exists(pending_marker_path(dir, safe_id("claude-code"), safe_id("owed"))));
  EXPECT_FALSE(fs::exists(pending_marker_path(dir, safe_id("codex"), safe_id("parked"))));
  EXPECT_FALSE(fs::exists(pending_marker_path(dir, safe_id("codex"), safe_id("done"))));
  EXPECT_EQ(testing::slurp(dir / "pending" / ".indexed"), "");
  EXPECT_EQ(testing::mode_of(dir / "pending" / ".indexed"), 0600);

  // Once indexed, markers are kept by the writers alone.
  fs::remove(pending_marker_path(dir, safe_id("claude-code"), safe_id("owed")));
  // With .indexed present the scan is not repeated, so a removed marker stays removed.
  ASSERT_TRUE(index_pending_markers(dir));
  EXPECT_FALSE(fs::exists(pending_marker_path(dir, safe_id("claude-code"), safe_id("owed"))));
}

// A directory at a marker's path makes indexing fail, and .indexed is left unwritten, so the index
// is not marked done.
TEST(TriggerIndex, MarkerFailureLeavesItUndone) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  put(record_file("codex-owed"), R"({"pending_unix":5})");
  fs::create_directories(
      pending_marker_path(dir, safe_id("codex"), safe_id("owed")));  // cannot be opened as a file
  EXPECT_FALSE(index_pending_markers(dir));
  EXPECT_FALSE(fs::exists(dir / "pending" / ".indexed"));
}

// try_lock_trigger_state does not create the hook-sync directory, but lock_trigger_state does. It
// holds a 0600 dot-prefixed lock file per session until the handle leaves scope, without blocking
// other sessions.
TEST(TriggerLocks, ExcludeEachOtherAndHonourAdmission) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  EXPECT_FALSE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1"))) << "creates no directory";
  EXPECT_FALSE(fs::exists(dir));
  {
    auto held = lock_trigger_state(dir, safe_id("codex"), safe_id("s1"));
    ASSERT_TRUE(held);
    EXPECT_EQ(testing::mode_of(dir / ".codex-s1.lock"), 0600);
    EXPECT_FALSE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));
    EXPECT_TRUE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s2")));
  }
  EXPECT_TRUE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));

  // A lock bound to a work claim succeeds under the current lifecycle id and is refused with an
  // explanatory error under any other id.
  auto id = current_lifecycle_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(lock_trigger_state_bound(dir, safe_id("codex"), safe_id("s1"), WorkClaim{id->id, 1}));
  auto other = lock_trigger_state_bound(dir, safe_id("codex"), safe_id("s1"),
                                        WorkClaim{"ffffffffffffffffffffffffffffffff", 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().text(),
      "work claimed under an earlier Korvel lifecycle is refused (the home was purged or re-initialized since)");

  // A reset marker in the lifecycle directory makes both lock forms refuse, lock_trigger_state
  // with kResetInProgress.
  put(tmp.home() / "lifecycle" / "reset.json", "{}");
  auto refused = lock_trigger_state(dir, safe_id("codex"), safe_id("s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kResetInProgress);
  EXPECT_FALSE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));
}

// lock_trigger_record takes the same per-session lock file but ignores the reset marker, so
// checking admission is left to the caller. It still excludes try_lock_trigger_state on that
// session.
TEST(TriggerLocks, RecordLockAloneUnderTheCallersAdmission) {
  TempDir tmp;
  fs::path dir = hook_sync_dir();
  // Admission is the caller's: a reset marker that refuses the other locks
  // does not reach this one.
  put(tmp.home() / "lifecycle" / "reset.json", "{}");
  ASSERT_FALSE(lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));
  {
    auto held = lock_trigger_record(dir, safe_id("codex"), safe_id("s1"));
    ASSERT_TRUE(held);
    EXPECT_EQ(testing::mode_of(dir / ".codex-s1.lock"), 0600);
    fs::remove(tmp.home() / "lifecycle" / "reset.json");
    EXPECT_FALSE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));
    EXPECT_TRUE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s2")));
  }
  EXPECT_TRUE(try_lock_trigger_state(dir, safe_id("codex"), safe_id("s1")));
}

}  // namespace
}  // namespace korvel
