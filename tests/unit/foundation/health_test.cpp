/*
 * Tests the .health.json record kept in a channel directory. record_channel_health folds one
 * HealthAttempt into the stored counters and writes version 1 in a fixed key order with mode 0600.
 * read_channel_health rejects malformed shapes but tolerates unknown keys and other versions.
 * channel_health_json renders a view with ISO times and a derived persistent flag, and
 * deserialize_health_view reads that view back. An unreadable record is replaced by a fresh one on
 * the next write.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/health.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Builds an attempt that failed with the given class and optional code.
HealthAttempt failed(const char* cls, std::optional<std::string> code = std::nullopt) {
  HealthAttempt a;
  a.failure = HealthFailure{cls, std::move(code)};
  return a;
}

HealthAttempt clean() {
  HealthAttempt a;
  a.clean = true;
  return a;
}

// An attempt that neither failed nor was clean is neutral: its session and parked counts are
// stored, while progress and clean times stay 0.0 and both failure counters stay 0.
TEST(Health, FirstNeutralAttemptFileFormat) {
  TempDir tmp;
  fs::path dir = tmp.home() / "mirror" / "c1";
  HealthAttempt a;
  a.sessions_complete = 4;
  a.sessions_incomplete = 1;
  a.parked = 2;
  // dir has not been created, so this write must create it.
  ASSERT_TRUE(record_channel_health(dir, a, 1700000000.25));
  EXPECT_EQ(slurp(dir / ".health.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"last_attempt_unix\": 1700000000.25,\n"
            "  \"last_progress_unix\": 0.0,\n"
            "  \"last_clean_unix\": 0.0,\n"
            "  \"sessions_complete\": 4,\n"
            "  \"sessions_incomplete\": 1,\n"
            "  \"consecutive_failures\": 0,\n"
            "  \"same_cause_failures\": 0,\n"
            "  \"parked\": 2\n"
            "}");
  EXPECT_EQ(mode_of(dir / ".health.json"), 0600);

  // A failure adds last_error after the counters; with no code, the code key is left out.
  ASSERT_TRUE(record_channel_health(dir, failed("network"), 5));
  EXPECT_NE(slurp(dir / ".health.json")
                .find("  \"last_error\": {\n    \"class\": \"network\",\n"
                      "    \"at_unix\": 5.0\n  }\n}"),
            std::string::npos);
}

// consecutive_failures counts every failure. same_cause_failures restarts at 1 whenever class or
// code differs from the stored last_error, so network/timeout then network alone resets, and so
// does storage/timeout after network/timeout. A neutral attempt changes nothing, and a clean
// attempt clears both counters and last_error even when it also carries a failure.
TEST(Health, FoldingAttempts) {
  TempDir tmp;
  fs::path dir = tmp.path() / "c1";
  struct Step {
    HealthAttempt attempt;
    std::uint32_t consecutive, same_cause;
    std::optional<std::string> last_class, last_code;
  } steps[] = {
      {failed("network", "timeout"), 1, 1, "network", "timeout"},
      {failed("network", "timeout"), 2, 2, "network", "timeout"},
      {failed("network"), 3, 1, "network", std::nullopt},
      {failed("network"), 4, 2, "network", std::nullopt},
      {failed("network", "timeout"), 5, 1, "network", "timeout"},
      {HealthAttempt{}, 5, 1, "network", "timeout"},
      {failed("storage", "timeout"), 6, 1, "storage", "timeout"},
      {[] {
         auto a = clean();
         a.failure = HealthFailure{"denied", {}};
         return a;
       }(),
       0,
       0,
       {},
       {}},
      {failed("denied"), 1, 1, "denied", std::nullopt},
  };
  // Times go 110, 120, … so the eighth step, the clean one, lands at 180, which is checked below.
  double at = 100;
  for (const auto& s : steps) {
    at += 10;
    ASSERT_TRUE(record_channel_health(dir, s.attempt, at));
    auto h = read_channel_health(dir);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 1u);
    EXPECT_EQ(h->last_attempt_unix, at);
    EXPECT_EQ(h->consecutive_failures, s.consecutive) << at;
    EXPECT_EQ(h->same_cause_failures, s.same_cause) << at;
    EXPECT_EQ(h->last_error.has_value(), s.last_class.has_value()) << at;
    if (h->last_error) {
      EXPECT_EQ(h->last_error->cls, *s.last_class) << at;
      EXPECT_EQ(h->last_error->code, s.last_code) << at;
      // at_unix moves only on a failed attempt; the neutral step keeps the earlier time.
      EXPECT_EQ(h->last_error->at_unix, s.attempt.failure ? at : h->last_error->at_unix);
    }
  }
  auto h = read_channel_health(dir);
  EXPECT_EQ(h->last_clean_unix, 180);
  EXPECT_EQ(h->last_progress_unix, 0);
  // A cleared last_error is left out of the file, not written as null.
  EXPECT_EQ(slurp(dir / ".health.json").find("\"last_error\": null"), std::string::npos);

  // Progress is recorded even on a failed attempt and leaves last_clean_unix alone.
  HealthAttempt progress = failed("network");
  progress.made_progress = true;
  ASSERT_TRUE(record_channel_health(dir, progress, 500));
  EXPECT_EQ(read_channel_health(dir)->last_progress_unix, 500);
  EXPECT_EQ(read_channel_health(dir)->last_clean_unix, 180);
}

TEST(Health, UnreadableRecordsStartAfresh) {
  // Each text fails as a whole: trailing data, a duplicated key, negative or fractional counts, a
  // count past 32 bits, a wrongly typed time, last_error missing at_unix or class, a non-object,
  // and a byte that is not valid UTF-8.
  for (const char* text :
       {"{\"version\":1} extra", "{\"parked\":1,\"parked\":2}", "{\"parked\":-1}", "{\"parked\":1.0}",
        "{\"consecutive_failures\":4294967296}", "{\"last_attempt_unix\":\"x\"}",
        "{\"last_error\":{\"class\":\"network\"}}", "{\"last_error\":{\"at_unix\":1.0}}", "[1]", "\xff"}) {
    TempDir tmp;
    put(tmp.path() / ".health.json", text);
    EXPECT_FALSE(read_channel_health(tmp.path())) << text;
    // Writing over an unreadable record starts from zero, so one failure reads back as 1.
    ASSERT_TRUE(record_channel_health(tmp.path(), failed("network"), 9));
    EXPECT_EQ(read_channel_health(tmp.path())->consecutive_failures, 1u) << text;
  }
  TempDir tmp;
  // A missing file and a missing directory both read as absent.
  EXPECT_FALSE(read_channel_health(tmp.path()));
  EXPECT_FALSE(read_channel_health(tmp.path() / "missing"));
}

TEST(Health, LenientReads) {
  TempDir tmp;
  // Version 5, an unknown key and a null last_error are all accepted on read.
  put(tmp.path() / ".health.json",
      "{\"version\":5,\"consecutive_failures\":4294967295,\"same_cause_failures\":2,\"last_error\":null,\"future\":{\"x\":1}}");
  auto h = read_channel_health(tmp.path());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 5u);
  EXPECT_FALSE(h->last_error);
  // Rewriting drops unknown keys and stamps version 1.
  ASSERT_TRUE(record_channel_health(tmp.path(), failed("rpc"), 1));
  std::string text = slurp(tmp.path() / ".health.json");
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos);
  // The counter was already 4294967295; one more failure leaves it there instead of wrapping to 0.
  EXPECT_EQ(read_channel_health(tmp.path())->consecutive_failures, 4294967295u);  // saturates

  // A null code reads as no code, and an integer at_unix is accepted.
  put(tmp.path() / ".health.json", "{\"last_error\":{\"class\":\"http\",\"code\":null,\"at_unix\":3}}");
  EXPECT_EQ(read_channel_health(tmp.path())->last_error->code, std::nullopt);
}

TEST(Health, ViewOfEmptyRecord) {
  // Zero times render as null, and the compact dump lists keys in sorted order.
  EXPECT_EQ(json::dump_compact(channel_health_json(ChannelHealth{})),
            "{\"consecutive_failures\":0,\"last_attempt_at\":null,\"last_clean_sync_at\":null,"
            "\"last_error\":null,\"last_progress_at\":null,\"parked\":0,\"persistent\":false,"
            "\"same_cause_failures\":0,\"sessions_complete\":0,\"sessions_incomplete\":0}");
  ChannelHealth h;
  h.last_attempt_unix = 1700000000.9;
  // last_error's at_unix 0 still renders as a timestamp string, unlike zero top-level times.
  h.last_error = LastError{"network", std::nullopt, 0};
  Json v = channel_health_json(h);
  // The .9 fraction is dropped rather than rounded, so the seconds read 20.
  EXPECT_EQ(v["last_attempt_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(json::dump_compact(v["last_error"]),
            "{\"at\":\"1970-01-01T00:00:00Z\",\"class\":\"network\",\"code\":null}");
}

// persistent is set by three or more consecutive failures, any parked or incomplete sessions, a
// denied or not_logged_in class, rpc client_too_old or storage integrity_sha. A network timeout
// alone does not set it, and the match is case-sensitive.
TEST(Health, PersistentFlag) {
  auto with = [](auto change) {
    // Each case starts from an empty record, so its single change alone decides the flag.
    ChannelHealth h;
    change(h);
    return channel_health_json(h)["persistent"].get<bool>();
  };
  struct Case {
    const char* what;
    bool persistent;
    std::function<void(ChannelHealth&)> change;
  } cases[] = {
      {"two failures", false, [](ChannelHealth& h) { h.consecutive_failures = 2; }},
      {"three failures", true, [](ChannelHealth& h) { h.consecutive_failures = 3; }},
      {"parked", true, [](ChannelHealth& h) { h.parked = 1; }},
      {"incomplete", true, [](ChannelHealth& h) { h.sessions_incomplete = 1; }},
      {"network timeout", false,
       [](ChannelHealth& h) {
         h.last_error = LastError{"network", "timeout", 1};
       }},
      {"denied", true,
       [](ChannelHealth& h) {
         h.last_error = LastError{"denied", std::nullopt, 1};
       }},
      {"not logged in", true,
       [](ChannelHealth& h) {
         h.last_error = LastError{"not_logged_in", std::nullopt, 1};
       }},
      {"client too old", true,
       [](ChannelHealth& h) {
         h.last_error = LastError{"rpc", "client_too_old", 1};
       }},
      {"integrity", true,
       [](ChannelHealth& h) {
         h.last_error = LastError{"storage", "integrity_sha", 1};
       }},
      {"case differs", false,
       [](ChannelHealth& h) {
         h.last_error = LastError{"Denied", "RANGE_INVALID", 1};
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.persistent) << c.what;
}

TEST(Health, ViewReadBack) {
  ChannelHealth h;
  h.last_clean_unix = 86400;
  h.sessions_complete = 3;
  h.consecutive_failures = 1;
  h.last_error = LastError{"storage", "integrity_size", 86400};
  // A zero attempt time reads back as nullopt, 86400 renders one day after the epoch start, and
  // the integrity_size code makes the view persistent.
  auto v = deserialize_health_view(channel_health_json(h));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->last_attempt_at, std::nullopt);
  EXPECT_EQ(v->last_clean_sync_at, "1970-01-02T00:00:00Z");
  EXPECT_EQ(v->sessions_complete, 3u);
  EXPECT_TRUE(v->persistent);
  ASSERT_TRUE(v->last_error);
  EXPECT_EQ(v->last_error->code, "integrity_size");

  // Each case edits a copy of the empty record's view. Keys such as last_progress_at,
  // same_cause_failures and last_error may be missing, while persistent is required; counts must
  // be whole, non-negative and fit 32 bits, times must be strings, last_error needs "at", and a
  // null code is allowed.
  const Json base = channel_health_json(ChannelHealth{});
  struct Case {
    const char* what;
    bool readable;
    std::function<void(Json&)> change;
  } cases[] = {
      {"no last_progress_at", true, [](Json& j) { j.erase("last_progress_at"); }},
      {"no same_cause_failures", true, [](Json& j) { j.erase("same_cause_failures"); }},
      {"no last_error", true, [](Json& j) { j.erase("last_error"); }},
      {"no persistent", false, [](Json& j) { j.erase("persistent"); }},
      {"fractional parked", false, [](Json& j) { j["parked"] = 1.5; }},
      {"negative complete", false, [](Json& j) { j["sessions_complete"] = -1; }},
      {"failures past 32 bits", false, [](Json& j) { j["consecutive_failures"] = 4294967296ull; }},
      {"time as number", false, [](Json& j) { j["last_attempt_at"] = 5; }},
      {"error without at", false,
       [](Json& j) {
         j["last_error"] = Json{{"class", "x"}};
       }},
      {"error with null code", true,
       [](Json& j) {
         j["last_error"] = Json{{"class", "x"}, {"at", "t"}, {"code", nullptr}};
       }},
      {"not an object", false, [](Json& j) { j = Json::array(); }},
  };
  for (const auto& c : cases) {
    Json j = base;
    c.change(j);
    EXPECT_EQ(deserialize_health_view(j).has_value(), c.readable) << c.what;
  }
}

}  // namespace
}  // namespace korvel
