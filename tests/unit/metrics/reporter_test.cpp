/*
 * Tests report_metrics, which reads the metrics outbox from a stored cursor, sends its complete
 * lines in batches of at most 500 to the korvel_record_events call, sums the counts each reply
 * gives, saves the cursor and appends one flush line to the metrics log. ReporterTest installs a
 * scripted backend whose handler records, under a mutex, the event numbers of each call, and hands
 * out queued replies. Tests fill the outbox, and the rotated file beside it, with numbered lines,
 * optionally place a cursor, run the reporter and compare what was sent, the stored cursor and the
 * log. The MetricsCursor tests cover read_cursor's strict parsing and save_cursor's rule that a
 * cursor for the same user and file never moves back.
 */
#include "metrics/reporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "backend/backend_fixture.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "support/text_files.hpp"

namespace korvel {

// Lets gtest print a Cursor in failure messages as its three fields rather than as raw bytes.
void PrintTo(const Cursor& c, std::ostream* os) {
  *os << "Cursor{\"" << c.user_id << "\", " << c.inode << ", " << c.offset << "}";
}

namespace {

// n outbox lines numbered from first: {"event":"sync_tick","n":i}.
std::string event_lines(int n, int first = 0) {
  // Every line ends in a newline, so event_lines(k).size() is the byte offset just past k lines;
  // the tests use it as an expected or stored cursor offset.
  std::string out;
  for (int i = first; i < first + n; ++i) out += R"({"event":"sync_tick","n":)" + std::to_string(i) + "}\n";
  return out;
}

// Gives 0 when stat fails, as for a file that does not exist; the tests compare it with the inode
// held in the stored cursor.
std::uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Only newline-terminated pieces count as lines, and a line that does not parse becomes a default
// Json, so the vector's size is always the number of complete lines.
std::vector<Json> log_lines(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::string text = testing::slurp(p);
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(json::parse(text.substr(at, nl - at)).value_or(Json()));
  return out;
}

// The scripted backend answers each korvel_record_events call with the next
// of `replies` (a default count reply when they run out) and keeps the
// numbers of the events each call carried.
class ReporterTest : public testing::BackendTest {
 protected:
  // The handler takes mu_ because calls() reads calls_ from the test body while requests are
  // served. An event that is not an object is recorded as -1, so a bare value such as 7 still
  // shows in sent().
  ReporterTest() {
    handler = [this](const testing::SeenRequest& r) {
      std::lock_guard g(mu_);
      Json body = json::parse(r.body).value_or(Json());
      std::vector<int> numbers;
      for (const Json& e : json::get_array(body, "p_events"))
        numbers.push_back(e.is_object() ? static_cast<int>(json::get_count(e, "n")) : -1);
      calls_.push_back(numbers);
      // Call k (counting from 1) gets replies[k-1]; once the queue is used up, each call gets a
      // 200 that accepts every event it carried, with empty reasons.
      if (calls_.size() <= replies.size()) return replies[calls_.size() - 1];
      Json counts{
          {"accepted", numbers.size()}, {"duplicates", 0}, {"refused", 0}, {"reasons", Json::object()}};
      return testing::Reply{200, {}, json::dump_compact(counts)};
    };
    // The tests expect cursors saved by this sign-in to carry the user id "u1".
    sign_in(creds());
  }

  // Returns a copy taken under the lock, so callers never see calls_ while the handler is
  // appending to it.
  std::vector<std::vector<int>> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Every event number sent, in order.
  std::vector<int> sent() {
    std::vector<int> out;
    for (const auto& c : calls()) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // An empty state home with the sign-in, and no calls or replies yet.
  void fresh_home() {
    // Removing the home also removes the stored sign-in, so it is made again before the recorded
    // calls and the queued replies are cleared.
    std::filesystem::remove_all(korvel_home());
    sign_in(creds());
    std::lock_guard g(mu_);
    calls_.clear();
    replies.clear();
  }
  std::vector<size_t> batch_sizes() {
    std::vector<size_t> out;
    for (const auto& c : calls()) out.push_back(c.size());
    return out;
  }
  FlushReport run() {
    ApiClient c = client();
    return report_metrics(c);
  }
  // A missing or rejected cursor file compares as a default Cursor.
  static Cursor stored_cursor() { return read_cursor(cursor_path()).value_or(Cursor{}); }
  static void store_cursor(const Cursor& c) {
    // Writes the cursor file directly rather than through save_cursor, so any user, inode and
    // offset can be placed, including one past the end of the file; the user id is not escaped.
    testing::put(cursor_path(), "{\"user_id\":\"" + c.user_id + "\",\"inode\":" + std::to_string(c.inode) +
                                    ",\"offset\":" + std::to_string(c.offset) + "}");
  }

  std::vector<testing::Reply> replies;
  // Both paths are computed once, when the fixture is built, and stay fixed when a test calls
  // fresh_home.
  const std::filesystem::path outbox = outbox_path();
  const std::filesystem::path rotated = rotated_jsonl_path(outbox_path());

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> calls_;
};

// Each case lists the expected batch sizes: 1201 lines go out as 500, 500 and 201. Unparsable,
// empty and over-cap lines are consumed but not sent, a bare number is sent, and a trailing line
// without a newline is left for later. When nothing at all is sent, the saved offset is 0 even if
// skipped lines were read.
TEST_F(ReporterTest, DeliversCompleteLinesInBatches) {
  const std::string big(kMaxEventLineBytes + 1, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> batches;
    std::uint64_t offset;  // npos: the whole file
  } cases[] = {
      {"three lines", event_lines(3), {3}, std::string::npos},
      {"1201 lines", event_lines(1201), {500, 500, 201}, std::string::npos},
      {"exactly 500", event_lines(500), {500}, std::string::npos},
      {"partial last line", event_lines(2) + R"({"event":"sync)", {2}, event_lines(2).size()},
      {"not JSON and empty", event_lines(1) + "nope\n\n" + event_lines(1, 1), {2}, std::string::npos},
      {"a bare number", "42\n" + event_lines(1), {2}, std::string::npos},
      {"a line over the cap", "[\"" + big + "\"]\n" + event_lines(1), {1}, std::string::npos},
      {"skipped lines alone", "nope\n{\n", {}, 0},
      {"nothing complete", "{\"event\"", {}, 0},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    testing::put(outbox, c.text);
    FlushReport report = run();
    EXPECT_EQ(batch_sizes(), c.batches);
    EXPECT_EQ(report.batches, c.batches.size());
    EXPECT_FALSE(report.error);
    // Turns the npos marker into the full text length, where the cursor ends after every complete
    // line.
    const std::uint64_t offset = c.offset == std::string::npos ? c.text.size() : c.offset;
    EXPECT_EQ(stored_cursor(), (Cursor{"u1", inode_of(outbox), offset}));
    // The flush line is written only when at least one batch went out.
    EXPECT_EQ(log_lines(metrics_log_path()).size(), c.batches.empty() ? 0u : 1u);
  }
}

// The cursor is saved as two-space-indented JSON with mode 0600; the flush line has sorted keys
// and copies the reply's counts and reasons, with events counting the lines sent, not the accepted
// ones.
TEST_F(ReporterTest, CursorFileAndFlushLine) {
  testing::put(outbox, event_lines(3));
  replies = {{200, {}, R"({"accepted":2,"duplicates":1,"refused":0,"reasons":{"stale":2}})"}};
  run();
  EXPECT_EQ(testing::slurp(cursor_path()),
            "{\n  \"user_id\": \"u1\",\n  \"inode\": " + std::to_string(inode_of(outbox)) +
                ",\n  \"offset\": " + std::to_string(event_lines(3).size()) + "\n}");
  EXPECT_EQ(testing::mode_of(cursor_path()), 0600);
  auto lines = log_lines(metrics_log_path());
  ASSERT_EQ(lines.size(), 1u);
  std::string line = json::dump_compact(lines[0]);
  EXPECT_TRUE(line.starts_with(R"({"accepted":2,"batches":1,"duplicates":1,"error":null,"event":"flush",)"
                               R"("events":3,"reasons":{"stale":2},"refused":0,"ts":)"))
      << line;
  // The timestamp is a floating seconds count, checked only to be larger than 1.7e9.
  EXPECT_GT(lines[0]["ts"].get<double>(), 1.7e9);

  // Nothing new: no call and no second flush line.
  run();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(log_lines(metrics_log_path()).size(), 1u);
}

// Each line is parsed and written again compactly, so the file's spacing and key order are not
// sent as they stand, and a non-object line such as 7 goes out unchanged.
TEST_F(ReporterTest, SendsEachValueReserialisedInFileOrder) {
  testing::put(outbox, "{\"n\": 1, \"event\": \"sync_tick\"}\n7\n" + event_lines(1, 2));
  run();
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/rest/v1/rpc/korvel_record_events");
  EXPECT_EQ(seen[0].body, R"({"p_events":[{"event":"sync_tick","n":1},7,{"event":"sync_tick","n":2}]})");
}

// Five batches of 500 get five odd replies. Only the first gives usable counts (1, 2, 3).
// Negative, fractional or text counts add nothing, and a body that is null, an array or empty adds
// nothing but its batch. Reasons are summed per key: a is 2 plus 1, giving 3, b is 1, and c's -1
// is stored as 0 while the key is kept.
TEST_F(ReporterTest, RepliesAreSummedAndOddOnesCountOnlyTheBatch) {
  testing::put(outbox, event_lines(5 * 500));
  replies = {{200, {}, R"({"accepted":1,"duplicates":2,"refused":3,"reasons":{"a":2}})"},
             {200, {}, R"({"accepted":-4,"duplicates":1.5,"refused":"2","reasons":{"a":1,"b":1,"c":-1}})"},
             {200, {}, "null"},
             {200, {}, "[]"},
             {200, {}, ""}};
  FlushReport report = run();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.batches, 5u);
  EXPECT_EQ(report.events, 2500u);
  EXPECT_EQ((std::array{report.accepted, report.duplicates, report.refused}),
            (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(report.reasons, (Json{{"a", 3}, {"b", 1}, {"c", 0}}));

  fresh_home();
  testing::put(outbox, event_lines(1));
  // The default reply carries an empty reasons object, so the report's reasons is an object.
  EXPECT_TRUE(run().reasons.is_object());
  fresh_home();
  replies = {{200, {}, R"({"accepted":1})"}};
  testing::put(outbox, event_lines(1));
  FlushReport no_reasons = run();
  // A reply without a reasons key leaves the report's reasons null, not an empty object.
  EXPECT_EQ(no_reasons.reasons, Json(nullptr));
}

// The first reply, a default-constructed one, counts as a success, so the report shows one batch
// of 500. The second call's 500 status ends the run with no cursor saved, and the flush line still
// records the error and the batch that went through.
TEST_F(ReporterTest, FailedCallKeepsTheStoredPosition) {
  testing::put(outbox, event_lines(1500));
  replies = {{}, {500, {}, R"({"message":"boom"})"}};
  FlushReport report = run();
  EXPECT_EQ(report.batches, 1u);
  EXPECT_EQ(report.events, 500u);
  ASSERT_TRUE(report.error);
  EXPECT_FALSE(std::filesystem::exists(cursor_path()));
  auto lines = log_lines(metrics_log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "http");
  EXPECT_EQ(lines[0]["batches"], 1);

  // The next run sends the whole file again and then records it.
  report = run();
  EXPECT_FALSE(report.error);
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{500, 500, 500, 500, 500}));
  EXPECT_EQ(stored_cursor().offset, event_lines(1500).size());
}

TEST_F(ReporterTest, TheFlushLineClassesTheFailedCallByItsAnswerNotItsWords) {
  testing::put(outbox, event_lines(3));
  // The message names a code, but the status alone decides the error class.
  replies = {{500, {}, R"({"message":"events store down [code 23505]"})"}};
  ASSERT_TRUE(run().error);
  EXPECT_EQ(log_lines(metrics_log_path()).at(0)["error"], "http");
}

// A stored offset that is not just after a newline makes the reporter read the file from its
// start. An offset past the end sends nothing and is left as stored rather than pulled back.
TEST_F(ReporterTest, ResumesOnlyAfterANewline) {
  const std::string text = event_lines(4);
  const std::uint64_t two = event_lines(2).size();
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::vector<int> sent;
    std::uint64_t stored;
  } cases[] = {
      {"after a newline", two, {2, 3}, text.size()},
      {"inside a line", two - 3, {0, 1, 2, 3}, text.size()},
      {"past the end: nothing, and the stored offset stays", text.size() + 40, {}, text.size() + 40},
      {"at the end", text.size(), {}, text.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    testing::put(outbox, text);
    store_cursor({"u1", inode_of(outbox), c.offset});
    run();
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(stored_cursor().offset, c.stored);
  }
}

// The rotated file holds events 0 to 3 and the current file holds 10 to 14. A cursor on the
// rotated inode finishes that file, then sends the whole current one. A cursor that names neither
// file, or belongs to another user, sends both files whole. A cursor on the current file resumes
// within it. Without a current file, nothing is read.
TEST_F(ReporterTest, FollowsTheOutboxAcrossRotation) {
  const std::uint64_t two = event_lines(2).size();
  struct Case {
    std::string name;
    bool current_exists;
    std::string cursor_points_at;  // "rotated", "current", "gone", "none"
    std::string user;
    std::vector<int> sent;
  } cases[] = {
      {"rotated once", true, "rotated", "u1", {2, 3, 10, 11, 12, 13, 14}},
      {"rotated twice", true, "gone", "u1", {0, 1, 2, 3, 10, 11, 12, 13, 14}},
      {"already in the current file", true, "current", "u1", {12, 13, 14}},
      {"another user starts over", true, "current", "someone-else", {0, 1, 2, 3, 10, 11, 12, 13, 14}},
      {"no current file yet", false, "none", "u1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    testing::put(rotated, event_lines(4));
    if (c.current_exists) testing::put(outbox, event_lines(5, 10));
    std::uint64_t inode = 0, offset = 0;
    if (c.cursor_points_at == "rotated") inode = inode_of(rotated), offset = two;
    if (c.cursor_points_at == "current") inode = inode_of(outbox), offset = event_lines(2, 10).size();
    // Shifting the rotated inode by 1000 gives the cursor an inode that, as the expected events
    // show, matches neither file, so both are sent from their start.
    if (c.cursor_points_at == "gone") inode = inode_of(rotated) + 1000, offset = two;
    store_cursor({c.user, inode, offset});
    run();
    EXPECT_EQ(sent(), c.sent);
    // Without a current file nothing was delivered and nothing is saved.
    const Cursor expected =
        c.current_exists ? Cursor{"u1", inode_of(outbox), event_lines(5, 10).size()} : Cursor{c.user, 0, 0};
    EXPECT_EQ(stored_cursor(), expected);
  }
}

// A failed call while the rotated file is being sent ends the run before the current file is read,
// and the cursor on the rotated file is left as it was.
TEST_F(ReporterTest, FailureInTheRotatedFileSavesNothing) {
  testing::put(rotated, event_lines(3));
  testing::put(outbox, event_lines(3, 10));
  store_cursor({"u1", inode_of(rotated), 0});
  // A 503 with a Retry-After header is still classed "http" in the flush line.
  replies = {{503, {{"Retry-After", "30"}}, "{}"}};
  FlushReport report = run();
  ASSERT_TRUE(report.error);
  EXPECT_EQ(calls().size(), 1u);  // the current file is not tried
  EXPECT_EQ(stored_cursor(), (Cursor{"u1", inode_of(rotated), 0}));
  EXPECT_EQ(log_lines(metrics_log_path()).at(0)["error"], "http");
}

TEST_F(ReporterTest, NobodySignedInDoesNothing) {
  testing::put(outbox, event_lines(3));
  // The client is built with sign-in optional and its credentials removed, so report_metrics has
  // no user to report for.
  ApiClient anonymous = client(SignIn::Optional);
  anonymous.credentials.reset();
  FlushReport report = report_metrics(anonymous);
  EXPECT_EQ(report.batches, 0u);
  EXPECT_FALSE(report.error);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists(cursor_path()));
  EXPECT_FALSE(std::filesystem::exists(metrics_log_path()));
}

// drain_outbox_with_step_runner gives each write (a cursor save after each file and the closing
// flush line) to the runner instead of performing it. The first runner only counts the three
// writes, so events are sent but nothing reaches the disk.
TEST_F(ReporterTest, StepRunnerGetsEveryWrite) {
  testing::put(rotated, event_lines(2));
  testing::put(outbox, event_lines(2, 10));
  int offered = 0;
  ApiClient c = client();
  FlushReport report = drain_outbox_with_step_runner(c, [&](const WriteStep&) { ++offered; });
  // Sent, but nothing recorded: two cursor saves and the flush line were refused.
  EXPECT_EQ(report.events, 4u);
  EXPECT_EQ(offered, 3);
  EXPECT_FALSE(std::filesystem::exists(cursor_path()));
  EXPECT_FALSE(std::filesystem::exists(metrics_log_path()));

  // Since no cursor was stored, this drain sends both files again; running each step leaves the
  // cursor at the current file's end and one flush line in the log.
  report = drain_outbox_with_step_runner(c, [](const WriteStep& step) { step(); });
  EXPECT_EQ(stored_cursor(), (Cursor{"u1", inode_of(outbox), event_lines(2, 10).size()}));
  EXPECT_EQ(log_lines(metrics_log_path()).size(), 1u);
}

TEST_F(ReporterTest, ALinkedOutboxIsNotRead) {
  testing::put(home_.path() / "elsewhere.jsonl", event_lines(2));
  std::filesystem::create_directories(outbox.parent_path());
  // The outbox path is made a symbolic link to a file with valid events; the reporter refuses it
  // with an error and no call, yet still writes its flush line.
  std::filesystem::create_symlink(home_.path() / "elsewhere.jsonl", outbox);
  FlushReport report = run();
  EXPECT_TRUE(report.error);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(cursor_path()));
  EXPECT_EQ(log_lines(metrics_log_path()).size(), 1u);
}

// Missing keys take their defaults and unknown keys are ignored. A repeated key, a negative or
// fractional inode, a null user, a non-object and truncated JSON are all rejected, and a rejected
// file compares here as a default cursor through value_or.
TEST(MetricsCursor, ReadStrictly) {
  testing::TempDir dir;
  const auto path = dir.path() / "cursor.json";
  struct Case {
    std::string text;
    Cursor cursor;
  } cases[] = {
      {R"({"user_id":"u","inode":7,"offset":9})", {"u", 7, 9}},
      {R"({"offset":9,"extra":[1]})", {"", 0, 9}},
      {R"({})", {}},
      {R"({"user_id":"u","user_id":"v"})", {}},
      {R"({"user_id":"u","inode":-1})", {}},
      {R"({"user_id":"u","inode":1.0})", {}},
      {R"({"user_id":null})", {}},
      {R"([1,2])", {}},
      {R"({"user_id":"u")", {}},
  };
  for (const auto& c : cases) {
    testing::put(path, c.text);
    EXPECT_EQ(read_cursor(path).value_or(Cursor{}), c.cursor) << c.text;
  }
  // Only a missing file is told apart from a rejected one, by nullopt.
  EXPECT_EQ(read_cursor(dir.path() / "absent.json"), std::nullopt);
}

// For the same user and inode, a lower or equal offset leaves the stored one; a new inode or a new
// user replaces it even at offset 0. Saving creates a lock file for the cursor's directory, and a
// stored file that cannot be read is overwritten even by a lower offset.
TEST(MetricsCursor, NeverMovesBackForOneUserAndFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "metrics" / "cursor.json";
  struct Step {
    Cursor saved;
    Cursor stored;
  } steps[] = {
      {{"u", 5, 100}, {"u", 5, 100}}, {{"u", 5, 40}, {"u", 5, 100}},  // behind: kept
      {{"u", 5, 100}, {"u", 5, 100}},                                 // equal: kept
      {{"u", 5, 120}, {"u", 5, 120}}, {{"u", 6, 0}, {"u", 6, 0}},     // another file
      {{"v", 6, 0}, {"v", 6, 0}},                                     // another user
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(save_cursor(path, s.saved)) << s.saved.offset;
    EXPECT_EQ(read_cursor(path).value_or(Cursor{}), s.stored) << s.saved.offset;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_lock_path(path.parent_path())));
  testing::put(path, "not json");
  ASSERT_TRUE(save_cursor(path, {"u", 5, 1}));
  EXPECT_EQ(read_cursor(path).value_or(Cursor{}), (Cursor{"u", 5, 1}));
}

// A cursor that could not be stored says so; the reporter then sends the
// same events again.
TEST(MetricsCursor, AFailedSaveIsReported) {
  testing::TempDir dir;
  // A plain file where the metrics directory should be makes the save fail, and the failure is
  // returned as false.
  testing::put(dir.path() / "metrics", "a file where the directory goes");
  EXPECT_FALSE(save_cursor(dir.path() / "metrics" / "cursor.json", {"u", 5, 1}));
}

}  // namespace
}  // namespace korvel
