/*
 * Exercises the service cooldown record: its JSON encoding and strict parsing, how
 * record_service_response starts, extends and clears a backoff run from HTTP statuses and
 * Retry-After values, and how check_cooldown refuses requests while one is in force. Each fixture
 * test runs in a TempDir home with a fresh ServiceState, so both the cooldown file and the
 * in-process copy start empty. The later tests cover a home that refuses records during a local
 * reset, where the cooldown lives only in the ServiceState. They also cover the rule that a later
 * in-process cooldown is kept over an earlier one.
 */
#include "backend/cooldown.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::TempDir;

TEST(CooldownRecord, EncodeAndDecode) {
  Cooldown c{1700000100.5, "backoff", 503, 2, 1700000000.0};
  // The text has a fixed field order and writes 1700000000.0 with its .0, so the round trip on the
  // next check gives back an equal Cooldown.
  EXPECT_EQ(
      encode_cooldown(c),
      R"({"until_unix":1700000100.5,"source":"backoff","status":503,"consecutive":2,"since_unix":1700000000.0})");
  EXPECT_EQ(parse_cooldown(encode_cooldown(c)), c);
  // On reading, field order is free and unknown fields such as extra are ignored.
  EXPECT_TRUE(parse_cooldown(
      R"({"since_unix":1,"consecutive":1,"status":429,"source":"x","until_unix":2,"extra":0})"));
  // Each of these is rejected: a missing source, a status of 65536 or -1, a consecutive of
  // 4294967296, a string time, a fractional status, a duplicated key, a non-object, empty text and
  // trailing text after the object.
  for (const char* bad :
       {R"({"until_unix":2,"status":429,"consecutive":1,"since_unix":1})",
        R"({"until_unix":2,"source":"x","status":65536,"consecutive":1,"since_unix":1})",
        R"({"until_unix":2,"source":"x","status":-1,"consecutive":1,"since_unix":1})",
        R"({"until_unix":2,"source":"x","status":429,"consecutive":4294967296,"since_unix":1})",
        R"({"until_unix":"2","source":"x","status":429,"consecutive":1,"since_unix":1})",
        R"({"until_unix":2,"source":"x","status":429.0,"consecutive":1,"since_unix":1})",
        R"({"until_unix":2,"until_unix":3,"source":"x","status":429,"consecutive":1,"since_unix":1})", "[]",
        "", "{} x"}) {
    EXPECT_FALSE(parse_cooldown(bad)) << bad;
  }
}

// Each test gets its own temporary home, which the lifecycle test below writes into, and a fresh
// ServiceState holding the in-process copy.
class CooldownTest : public ::testing::Test {
 protected:
  TempDir home_;
  ServiceState state_;
};

TEST_F(CooldownTest, BackoffRunAndClearing) {
  // now is taken before the first record, so since_unix must not precede it.
  double now = now_unix();
  // A 429 with no Retry-After starts a backoff run with a count of one; the test accepts a wait of
  // 24 to under 36 seconds.
  record_service_response(state_, 429, std::nullopt);
  auto first = read_cooldown();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consecutive, 1u);
  EXPECT_EQ(first->source, "backoff");
  EXPECT_GE(first->until_unix - first->since_unix, 24.0);
  EXPECT_LT(first->until_unix - first->since_unix, 36.0);
  EXPECT_GE(first->since_unix, now);

  // A second 429 in the same run keeps since_unix, raises the count to 2 and never moves the end
  // earlier.
  record_service_response(state_, 429, std::nullopt);
  auto second = read_cooldown();
  EXPECT_EQ(second->consecutive, 2u);
  EXPECT_EQ(second->since_unix, first->since_unix);
  EXPECT_GE(second->until_unix, first->until_unix);

  // Answers from 500 up and 404 change nothing while it is in force.
  for (std::uint16_t s : {500, 502, 504, 600, 404, 200}) record_service_response(state_, s, std::nullopt);
  // Not even the 200 removes a cooldown that has not ended, so the read equals second and
  // check_cooldown still refuses.
  EXPECT_EQ(read_cooldown(), second);
  EXPECT_FALSE(check_cooldown(state_));

  // Expired: a 200 removes it and the next run counts from 1.
  Cooldown expired = *second;
  // Moving the end a second into the past makes the stored record expired while it keeps its count
  // of 2.
  expired.until_unix = now_unix() - 1;
  ASSERT_TRUE(write_file_atomic(cooldown_path(), encode_cooldown(expired), 0600));
  // An expired record no longer refuses, yet it stays on disk until a success removes it.
  EXPECT_TRUE(check_cooldown(state_));
  record_service_response(state_, 200, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cooldown_path()));
  // A Retry-After of 0 is still a readable value, so the source is retry_after, and the count
  // restarts at 1 because the file was removed.
  record_service_response(state_, 429, "0");
  EXPECT_EQ(read_cooldown()->consecutive, 1u);
  EXPECT_EQ(read_cooldown()->source, "retry_after");
}

TEST_F(CooldownTest, ExpiredRecordStillCounts) {
  // An expired record with a count of 3, written straight to the file.
  Cooldown expired{now_unix() - 5, "backoff", 429, 3, now_unix() - 100};
  ASSERT_TRUE(write_file_atomic(cooldown_path(), encode_cooldown(expired), 0600));
  double now = now_unix();
  record_service_response(state_, 503, "soon");  // unreadable value: backoff
  auto c = read_cooldown();
  // A failure does not clear the expired record, so its count carries on to 4. since_unix still
  // starts anew, and status takes the latest answer's 503.
  EXPECT_EQ(c->consecutive, 4u);
  EXPECT_EQ(c->source, "backoff");
  EXPECT_EQ(c->status, 503);
  EXPECT_GE(c->since_unix, now);  // a new run
  // For the fourth answer in a run the wait must be at least 240 * 0.8 seconds, less one second of
  // slack.
  EXPECT_GE(c->until_unix - now, 240 * 0.8 - 1);
}

TEST_F(CooldownTest, Status503NeedsAValue) {
  // Unlike a 429, a 503 without a Retry-After value records nothing.
  record_service_response(state_, 503, std::nullopt);
  EXPECT_FALSE(read_cooldown());
  // With a readable value of 120 seconds the 503 does start a cooldown.
  record_service_response(state_, 503, "120");
  auto c = read_cooldown();
  ASSERT_TRUE(c);
  auto refused = check_cooldown(state_);
  ASSERT_FALSE(refused);
  // The refusal is an http fault with code 429 even though the answer that set it was a 503.
  EXPECT_EQ(refused.error().fault.code, "429");
  EXPECT_EQ(refused.error().fault.cls, "http");
  EXPECT_EQ(refused.error().text(), "service cooldown in force until " + format_utc(c->until_unix) +
                                        " (retry_after, HTTP 503); nothing is requested before then");
  // Half a second before the end reports 1 second left, so the remainder is rounded up; at the end
  // itself nothing is left.
  auto left = cooldown_remaining_secs(state_, c->until_unix - 0.5);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(cooldown_remaining_secs(state_, c->until_unix), std::nullopt);
}

TEST_F(CooldownTest, HugeRetryAfter) {
  // A Retry-After larger than 2^64 still yields a cooldown, with the wait held to the finite
  // number checked below.
  record_service_response(state_, 429, "99999999999999999999");
  auto c = read_cooldown();
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->until_unix - c->since_unix, 4.4942328371557893e307);
}

TEST_F(CooldownTest, ProcessCopyDuringReset) {
  // With lifecycle/reset.json present, the home refuses records, as the note text below says.
  std::filesystem::create_directories(home_.home() / "lifecycle");
  std::ofstream(home_.home() / "lifecycle" / "reset.json") << "{}";
  // The 429 is kept only in state_: nothing reaches the file, yet check_cooldown on this state
  // still refuses.
  record_service_response(state_, 429, "60");
  EXPECT_FALSE(read_cooldown());
  EXPECT_FALSE(check_cooldown(state_));
  // cooldown_note tells why the record was not written; its class is other with no code.
  auto note = cooldown_note(state_);
  ASSERT_TRUE(note);
  EXPECT_EQ(
      note->text,
      "the service cooldown could not be recorded for the home: local reset is in progress; admission remains closed until the operator reopens it");
  EXPECT_EQ(note->cls, (ErrorClass{"other", std::nullopt}));  // a refusal of admission
  // Other processes do not see it.
  ServiceState other;
  EXPECT_TRUE(check_cooldown(other));

  // Once the home takes records again, a success clears the note and the
  // in-process copy gives way to the file.
  std::filesystem::remove(home_.home() / "lifecycle" / "reset.json");
  record_service_response(state_, 429, "120");
  // Both checks come back empty even though a cooldown is now in force from the file.
  EXPECT_FALSE(cooldown_note(state_));
  EXPECT_FALSE(process_cooldown(state_));
}

TEST_F(CooldownTest, LaterProcessCopyWins) {
  // The file's cooldown ends in 10 seconds and the process copy's in 50.
  Cooldown file{now_unix() + 10, "backoff", 429, 1, now_unix()};
  ASSERT_TRUE(write_file_atomic(cooldown_path(), encode_cooldown(file), 0600));
  Cooldown mine{now_unix() + 50, "retry_after", 503, 1, now_unix()};
  set_process_cooldown(state_, mine);
  // active_cooldown picks the one that ends later, here the process copy.
  EXPECT_EQ(active_cooldown(state_, now_unix()), mine);
  Cooldown earlier = mine;
  earlier.until_unix -= 30;
  // A copy that ends 30 seconds earlier does not replace the one already held.
  set_process_cooldown(state_, earlier);
  EXPECT_EQ(process_cooldown(state_), mine);
}

TEST_F(CooldownTest, RetryAfterValueMustBeVisibleAscii) {
  HttpResponse r;
  // The header name matches in any case and a tab inside the value is allowed. A DEL byte, bytes
  // above ASCII or a missing header give no value.
  r.headers = {{"Retry-After", "12\t3"}};
  EXPECT_EQ(retry_after_value(r), "12\t3");
  r.headers = {{"retry-after", "1\x7f"}};
  EXPECT_FALSE(retry_after_value(r));
  r.headers = {{"Retry-After", "\xc3\xa9"}};
  EXPECT_FALSE(retry_after_value(r));
  r.headers = {};
  EXPECT_FALSE(retry_after_value(r));
}

}  // namespace
}  // namespace korvel
