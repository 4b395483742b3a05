// The reporter against the backend stand-in: what arrives there, refusals
// and odd replies, rotation, a refusing step runner, and no secret anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "backend/fake_backend.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/reporter.hpp"
#include "metrics/usage_event.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::FakeBackendProcess;

const std::string kRecordPath = "/rest/v1/rpc/korvel_record_events";

// Shares one fake backend process across the suite and resets it for each test. Each test then
// gets a fresh TempDir home, an environment pointing the client at the backend, and a signed-in
// user whose credentials are written into that home.
class ReporterStandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<FakeBackendProcess>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  ReporterStandInTest()
      : url_env_("KORVEL_SUPABASE_URL", backend_->url()), key_env_("KORVEL_ANON_KEY", backend_->anon_key()) {
    // The process outlives each test, so state from earlier tests is cleared first.
    backend_->call("POST", "/__fake/reset");
    backend_->call("POST", "/__fake/users", Json{{"email", "ada@example.com"}, {"password", kPassword}});
    grant_ = backend_->call("POST", "/__fake/tokens", Json{{"email", "ada@example.com"}});
    user_id_ = json::get_string(json::get_object(grant_, "user"), "id");
    // Expiry is set an hour past now.
    Credentials signed_in{json::get_string(grant_, "access_token"), json::get_string(grant_, "refresh_token"),
                          now_unix() + 3600, user_id_, "ada@example.com"};
    EXPECT_TRUE(write_credentials(signed_in));
  }

  // Builds a client that requires sign-in and reports through it; the FlushReport carries the
  // counts and any error.
  FlushReport run() {
    auto client = new_api_client(SignIn::Required, new_service_state());
    EXPECT_TRUE(client);
    return report_metrics(*client);
  }

  // The p_events sizes of the calls the stand-in logged.
  static std::vector<std::uint64_t> batches() {
    std::vector<std::uint64_t> out;
    const Json log = backend_->call("GET", "/__fake/requests");
    for (const Json& r : log)
      if (json::get_string(r, "path") == kRecordPath) out.push_back(json::get_count(r, "p_events"));
    return out;
  }
  // The events the stand-in stored, without its own user mark.
  static std::vector<Json> received() {
    std::vector<Json> out;
    const Json state = backend_->call("GET", "/__fake/state");
    // Copies each event so that erasing the mark leaves the fetched state untouched.
    for (Json e : json::get_array(state, "events")) {
      e.erase("_user_id");
      out.push_back(std::move(e));
    }
    return out;
  }
  static void fault(Json rule) {
    rule["path"] = "^" + kRecordPath + "$";
    backend_->call("POST", "/__fake/faults", rule);
  }
  static std::uint64_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    // Gives 0 when stat fails, as for a missing file.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  }
  // Counts newline-terminated records in the metrics log; each run adds one.
  static std::size_t flush_lines() {
    std::string text = testing::slurp(metrics_log_path());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // n sync_tick events of a session that ran claude-opus-4-1 under 2.0.14,
  // each unlike every other (the stand-in drops repeats).
  static void append_events(int n) {
    // Function-static, so seq keeps rising across calls and tests in this process.
    static int sequence = 0;
    TranscriptScan scan;
    scan.model = "claude-opus-4-1";
    scan.client_version = "2.0.14";
    for (int i = 0; i < n; ++i) {
      UsageEvent e = event_envelope(format_utc_millis(now_unix()), "claude-code", "vs-1",
                                    "ch-" + std::to_string(i), "sync_tick", client_context(scan));
      e["reporter_id"] = "inst-1";
      e["seq"] = ++sequence;
      // Every event of one call carries the same channel count n.
      e["counts"] = Json{{"channels", n}, {"duration_secs", 1}};
      append_outbox_event(e);
    }
  }

  static constexpr const char* kPassword = "correct horse battery";
  static std::unique_ptr<FakeBackendProcess> backend_;
  testing::TempDir home_;
  testing::ScopedEnv url_env_;
  testing::ScopedEnv key_env_;
  Json grant_;
  std::string user_id_;
};

std::unique_ptr<FakeBackendProcess> ReporterStandInTest::backend_;

TEST_F(ReporterStandInTest, DeliversTheOutboxAndRecordsWhereItGot) {
  ASSERT_TRUE(backend_->running());
  append_events(3);
  FlushReport report = run();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.accepted, 3u);

  const std::string outbox = testing::slurp(outbox_path());
  std::vector<Json> lines;
  // Splits the outbox on line feeds and parses each complete line.
  for (size_t at = 0, nl; (nl = outbox.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(*json::parse(outbox.substr(at, nl - at)));
  ASSERT_EQ(lines.size(), 3u);
  // The outbox holds the model in a shortened form and the client version as given.
  EXPECT_EQ(lines[0]["model"], "claude-opus");
  EXPECT_EQ(lines[0]["client_version"], "2.0.14");
  // The backend stored exactly the outbox lines, unchanged.
  EXPECT_EQ(received(), lines);
  EXPECT_EQ(batches(), (std::vector<std::uint64_t>{3}));

  // The cursor names the user, the outbox inode, and an offset equal to the outbox size, so
  // everything has been read.
  EXPECT_EQ(read_cursor(cursor_path()).value_or(Cursor{}),
            (Cursor{user_id_, inode_of(outbox_path()), outbox.size()}));
  EXPECT_EQ(testing::mode_of(cursor_path()), 0600);
  // One flush record for one run.
  EXPECT_EQ(flush_lines(), 1u);

  // No secret in what was written or what the backend got.
  const std::string everything = outbox + testing::slurp(metrics_log_path()) + testing::slurp(cursor_path()) +
                                 json::dump_compact(backend_->call("GET", "/__fake/state")["events"]);
  // Each token, the anon key and the password must appear nowhere as a substring.
  for (const std::string& secret :
       {json::get_string(grant_, "access_token"), json::get_string(grant_, "refresh_token"),
        backend_->anon_key(), std::string(kPassword)})
    EXPECT_EQ(everything.find(secret), std::string::npos);
}

// Failures (500, 429, a cut connection) must report an error and leave the cursor absent. 200
// replies with a null body, an empty array or negative counts count as one delivered batch.
TEST_F(ReporterStandInTest, RefusalsKeepThePositionOddRepliesPass) {
  struct Case {
    std::string name;
    Json rule;
    bool delivered;
  } cases[] = {
      {"server error", {{"status", 500}, {"body", {{"message", "boom"}}}}, false},
      {"too many requests",
       {{"status", 429}, {"headers", {{"Retry-After", "120"}}}, {"body", Json::object()}},
       false},
      {"cut connection", {{"close", true}}, false},
      {"null", {{"status", 200}, {"body", nullptr}}, true},
      {"empty array", {{"status", 200}, {"body", Json::array()}}, true},
      {"negative counts",
       {{"status", 200},
        {"body", {{"accepted", -1}, {"duplicates", -2}, {"refused", -3}, {"reasons", {{"x", -1}}}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so cursor, outbox and log start empty and the credentials are written
    // again.
    testing::TempDir home;
    Credentials signed_in{json::get_string(grant_, "access_token"), json::get_string(grant_, "refresh_token"),
                          now_unix() + 3600, user_id_, "ada@example.com"};
    ASSERT_TRUE(write_credentials(signed_in));
    append_events(2);
    fault(c.rule);
    FlushReport report = run();
    EXPECT_EQ(report.error.has_value(), !c.delivered);
    EXPECT_EQ(report.batches, c.delivered ? 1u : 0u);
    // Zero in every case, the negative counts in a reply included.
    EXPECT_EQ(report.accepted + report.duplicates + report.refused, 0u);
    EXPECT_EQ(std::filesystem::exists(cursor_path()), c.delivered);
    EXPECT_EQ(flush_lines(), 1u);
    auto flush = json::parse(testing::slurp(metrics_log_path()));
    ASSERT_TRUE(flush);
    if (!c.delivered) {
      // The class word only: never the message.
      EXPECT_TRUE((*flush)["error"].is_string());
      EXPECT_EQ(testing::slurp(metrics_log_path()).find("boom"), std::string::npos);
    }
  }
}

// The refused run stores nothing, and the next run delivers its two events along with the new one.
TEST_F(ReporterStandInTest, AfterAFaultClearsEverythingArrives) {
  append_events(2);
  fault({{"status", 500}, {"body", {{"message", "down"}}}});
  EXPECT_TRUE(run().error);
  EXPECT_TRUE(received().empty());
  append_events(1);
  FlushReport report = run();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(received().size(), 3u);
  EXPECT_EQ(read_cursor(cursor_path()).value_or(Cursor{}).offset, std::filesystem::file_size(outbox_path()));
  // The failed run also wrote a flush record.
  EXPECT_EQ(flush_lines(), 2u);
}

// The 1201 events go as batches of 500, 500 and 201; the unterminated line is not sent.
TEST_F(ReporterStandInTest, BatchesPartialLinesAndOneRotation) {
  append_events(1201);
  { std::ofstream(outbox_path(), std::ios::app) << R"({"event":"sync_tick","late":)"; }
  // The report is ignored; only the requests matter here.
  run();
  EXPECT_EQ(batches(), (std::vector<std::uint64_t>{500, 500, 201}));

  // The late line ends, one more follows, and the outbox is rotated.
  {
    std::ofstream(outbox_path(), std::ios::app) << "1}\n"
                                                << R"({"event":"sync_tick","late":2})"
                                                << "\n";
  }
  // After rotation the next run sends the two remaining lines of the rotated file, then the three
  // in the new outbox. The cursor then moves to the new file's inode and end.
  std::filesystem::rename(outbox_path(), rotated_jsonl_path(outbox_path()));
  append_events(3);
  FlushReport report = run();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(batches(), (std::vector<std::uint64_t>{500, 500, 201, 2, 3}));
  // 1201 + 2 + 3 events in all.
  EXPECT_EQ(received().size(), 1206u);
  EXPECT_EQ(read_cursor(cursor_path()).value_or(Cursor{}),
            (Cursor{user_id_, inode_of(outbox_path()), std::filesystem::file_size(outbox_path())}));
}

// With a reset marker in the lifecycle directory the runner refuses every step. Both events still
// arrive while no cursor or metrics log is written, so delivery does not go through the runner.
TEST_F(ReporterStandInTest, RefusedStepsRecordNothingButEventsStillGo) {
  append_events(2);
  testing::put(lifecycle_dir() / "reset.json", "{}");
  auto client = new_api_client(SignIn::Required, new_service_state());
  ASSERT_TRUE(client);
  FlushReport report = drain_outbox_with_step_runner(*client, [](const WriteStep& step) {
    // A step runs only when admission yields a value, which is kept alive while the step runs.
    if (auto admitted = admit_state_change(std::nullopt)) step();
  });
  EXPECT_EQ(report.events, 2u);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(cursor_path()));
  EXPECT_FALSE(std::filesystem::exists(metrics_log_path()));
}

}  // namespace
}  // namespace korvel
