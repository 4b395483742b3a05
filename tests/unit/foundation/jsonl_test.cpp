/*
 * Tests the JSON-lines appender. append_jsonl and append_jsonl_lines write one compact JSON object
 * per line, with keys sorted. They create the log's directory and a .sync-log.lock file beside it,
 * and move the log to a single ".1" file once its size passes the rotation limit. JsonlBatches
 * gathers values and hands them on in full batches, either to a callback or straight to a log.
 * Each test runs in a fresh TempDir whose home the state-path helpers resolve to. The last test
 * forks processes that append at once and checks that no line is lost.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "support/start_gate.hpp"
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

// Splits text on newlines. getline drops each newline and yields no trailing empty entry, so
// "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AppendJsonl, FirstAppendCreatesLogDirectoryAndLock) {
  TempDir tmp;
  // Under umask 022 the log directory comes out 0755. The lock and log files stay 0600, narrower
  // than the umask alone would leave them.
  testing::ScopedUmask mask(022);
  append_sync_event(Json{{"event", "start"}});
  fs::path log = tmp.home() / "log";
  EXPECT_EQ(sync_log_path(), log / "sync.jsonl");
  EXPECT_EQ(mode_of(log), 0755);
  EXPECT_EQ(mode_of(log / ".sync-log.lock"), 0600);
  EXPECT_EQ(mode_of(log / "sync.jsonl"), 0600);
  EXPECT_EQ(slurp(log / "sync.jsonl"), "{\"event\":\"start\"}\n");
  // The lock file carries no data; it is only a target for locking.
  EXPECT_EQ(fs::file_size(log / ".sync-log.lock"), 0u);
}

TEST(AppendJsonl, LineFormat) {
  TempDir tmp;
  fs::path log = tmp.path() / "x.jsonl";
  Json v = Json::object();
  v["zeta"] = 1;
  // Keys come out sorted (alpha, ts, zeta) whatever the insertion order. Newline, quote,
  // backslash, tab and the 0x01 control byte are escaped, while 0x7f, the slash and the non-ASCII
  // bytes pass through raw.
  v["alpha"] = "a\nb\"c\\d\x01\x7f/\xc3\xa9\t";
  // A whole-number double keeps its fraction and is written as 30.0, not 30, so it stays distinct
  // from an integer.
  v["ts"] = 30.0;
  append_jsonl(log, v);
  append_jsonl(log, Json{{"n", nullptr}, {"list", {true, -3, 1.5}}});
  EXPECT_EQ(slurp(log),
            "{\"alpha\":\"a\\nb\\\"c\\\\d\\u0001\x7f/\xc3\xa9\\t\",\"ts\":30.0,\"zeta\":1}\n"
            "{\"list\":[true,-3,1.5],\"n\":null}\n");
}

// A log whose last line has no newline gets one before the new record, so a torn "{"b": line is
// left alone and the record is not glued to it. An empty log gets no leading newline.
TEST(AppendJsonl, TornAndEmptyLogs) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "{\"k\":1}\n"},
      {"{\"a\":1}\n", "{\"a\":1}\n{\"k\":1}\n"},
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n{\"b\":\n{\"k\":1}\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path log = tmp.path() / "t.jsonl";
    put(log, c.before);
    append_jsonl(log, Json{{"k", 1}});
    EXPECT_EQ(slurp(log), c.after) << c.before;
  }
}

// 5242880 is 5 × 1048576, exactly 5 MiB. A log of that size still takes the line. One byte more
// and it is moved to sync.jsonl.1 first, replacing the earlier rotation, and the line starts a new
// log.
TEST(AppendJsonl, RotatesOnlyPastFiveMebibytes) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path log = tmp.path() / "log" / "sync.jsonl";
    fs::path old = tmp.path() / "log" / "sync.jsonl.1";
    fs::create_directories(log.parent_path());
    put(old, "earlier rotation\n");
    std::string big(c.size, 'x');
    big.back() = '\n';
    put(log, big);

    append_jsonl(log, Json{{"k", 1}});
    if (c.rotated) {
      EXPECT_EQ(slurp(log), "{\"k\":1}\n");
      EXPECT_EQ(fs::file_size(old), c.size);
    } else {
      // {"k":1} plus its newline is 8 bytes.
      EXPECT_EQ(fs::file_size(log), c.size + 8);
      EXPECT_EQ(slurp(old), "earlier rotation\n");
    }
  }
  // The rotated name just adds ".1" to the whole path.
  EXPECT_EQ(rotated_jsonl_path("m/outbox.jsonl"), fs::path("m/outbox.jsonl.1"));
}

TEST(AppendJsonl, SeveralLinesRotateWhereSeparateAppendsWould) {
  const std::vector<Json> values = {Json{{"k", 1}}, Json{{"k", 2}}, Json{{"k", 3}}};
  // The log starts 3 bytes under the limit. The first 8-byte line is appended, leaving it 5 bytes
  // over. The second line therefore rotates the log, and the third lands after it.
  // append_jsonl_lines must check the size before each line to reach the same result.
  std::string near_full(kJsonlRotateBytes - 3, 'x');
  near_full.back() = '\n';
  std::string outcomes[2];
  for (int one_call = 0; one_call < 2; ++one_call) {
    TempDir tmp;
    fs::path log = tmp.path() / "log" / "outbox.jsonl";
    put(log, near_full);
    if (one_call)
      append_jsonl_lines(log, values);
    else
      for (const Json& v : values) append_jsonl(log, v);
    EXPECT_EQ(fs::file_size(rotated_jsonl_path(log)), near_full.size() + 8);
    outcomes[one_call] = slurp(log);
  }
  EXPECT_EQ(outcomes[1], "{\"k\":2}\n{\"k\":3}\n");
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// Batch sizes 1, 2, 5 and 9 over five values. add hands on each batch as it fills, and flush hands
// on the remainder. A batch size of 0 behaves like 1, and a second flush with nothing pending
// calls nothing.
TEST(JsonlBatches, HandOnFullBatchesInOrder) {
  struct Case {
    std::size_t batch;
    std::vector<std::size_t> sizes;  // of the batches handed on
    std::size_t by_add;              // how many of them add() handed on
  } cases[] = {{1, {1, 1, 1, 1, 1}, 5}, {2, {2, 2, 1}, 2}, {5, {5}, 1}, {9, {5}, 0}, {0, {1, 1, 1, 1, 1}, 5}};
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::vector<Json> out;
    JsonlBatches batches(c.batch, [&](std::span<const Json> values) {
      sizes.push_back(values.size());
      out.insert(out.end(), values.begin(), values.end());
    });
    std::size_t handed = 0;
    // add's result counts as one when that call handed a batch on.
    for (int k = 0; k < 5; ++k) handed += batches.add(Json{{"k", k}});
    batches.flush();
    batches.flush();  // nothing left: nothing handed on
    EXPECT_EQ(sizes, c.sizes) << c.batch;
    EXPECT_EQ(handed, c.by_add) << c.batch;
    ASSERT_EQ(out.size(), 5u) << c.batch;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k]["k"], k) << c.batch;
  }

  // Appended to a log, the batches leave the lines one append would.
  std::vector<Json> values;
  // Two full batches plus 3 left over, so both add's hand-offs and flush's remainder reach the
  // batched log.
  for (std::size_t k = 0; k < 2 * kJsonlBatchValues + 3; ++k) values.push_back(Json{{"k", k}});
  TempDir tmp;
  const fs::path whole = tmp.path() / "whole.jsonl", batched = tmp.path() / "batched.jsonl";
  append_jsonl_lines(whole, values);
  JsonlBatches batches(batched);
  for (const Json& v : values) batches.add(v);
  batches.flush();
  EXPECT_EQ(slurp(batched), slurp(whole));
}

// A regular file sits where the log directory belongs. Appends into it or below it give up without
// throwing and leave the file unchanged.
TEST(AppendJsonl, UnusableDirectoryWritesNothing) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "log";
  put(blocker, "not a directory");
  append_jsonl(blocker / "sync.jsonl", Json{{"k", 1}});
  append_jsonl(blocker / "deeper" / "sync.jsonl", Json{{"k", 1}});
  EXPECT_EQ(slurp(blocker), "not a directory");
}

// Eight processes start together and append 1000 lines each. The lines stay well under the 5 MiB
// limit, so none rotate away. The log must hold exactly 8000 parseable lines, with each process's
// n values in order, so no line was lost, split or interleaved.
TEST(AppendJsonl, ConcurrentProcessesLoseNoLine) {
  TempDir tmp;
  fs::path log = tmp.path() / "log" / "cli.jsonl";
  constexpr int kProcs = 8, kLines = 1000;
  testing::StartGate gate;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    kids.push_back(testing::spawn_child([&, p] {
      gate.wait();
      for (int n = 0; n < kLines; ++n) append_jsonl(log, Json{{"p", p}, {"n", n}, {"pad", "some text"}});
      return 0;
    }));
  }
  gate.open();
  for (pid_t k : kids) EXPECT_EQ(testing::wait_child(k), 0);

  auto lines = lines_of(slurp(log));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
  // next[p] is the n expected next from process p.
  std::vector<int> next(kProcs, 0);
  for (const auto& line : lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    int p = (*v)["p"].get<int>();
    EXPECT_EQ((*v)["n"].get<int>(), next[p]++) << "process " << p << " out of order";
  }
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(next[p], kLines);
}

}  // namespace
}  // namespace korvel
