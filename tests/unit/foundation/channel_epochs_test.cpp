/*
 * Tests the per-channel lifecycle record, a JSON file under the home's lifecycle/channels
 * directory that holds an epoch counter, a draining flag and the times each state began. Reads of
 * a missing or malformed file fall back to a zero record. begin_channel_drain and
 * advance_channel_epoch move the record forward. admit_channel_work issues tickets stamped with
 * the current epoch and the home's lifecycle id, and recheck_channel_admission later compares a
 * ticket with the current record, the lifecycle id and a reset marker. Each test builds its own
 * TempDir, and channel paths resolve under its home(), so no state carries between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

// Every test addresses channel "c1", so its record is lifecycle/channels/c1.json under the
// temporary home.
const SafeId kEpochChannel = safe_id("c1");

// Success becomes an empty string, so one EXPECT_EQ checks both that the call failed and the exact
// refusal wording; an unexpected success shows up as "" in the failure output.
std::string refusal_text(const Status& s) { return s ? "" : s.error().text(); }
// Same folding for Result<T>, used for admit_channel_work, which returns a ticket on success.
template <typename T>
std::string refusal_text(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(ChannelEpochs, ZeroRecordForMissingOrMalformedFiles) {
  TempDir tmp;
  EXPECT_EQ(channel_lifecycle_path(kEpochChannel), tmp.home() / "lifecycle" / "channels" / "c1.json");
  // Covers negative, fractional and wrongly typed values, trailing text, a duplicated key, a
  // top-level array and a null field; each must read as the zero record.
  for (const char* text :
       {"", "{}", "{\"epoch\":-1}", "{\"epoch\":1.5}", "{\"draining\":1}", "{\"epoch\":2} x",
        "{\"epoch\":2,\"epoch\":3}", "[]", "{\"epoch_since_unix\":null}"}) {
    // The empty entry writes nothing and so covers the missing file; every later entry overwrites
    // the same file, so each case sees only its own text.
    if (*text) put(channel_lifecycle_path(kEpochChannel), text);
    // value_or folds an error and a zero result into the same default, so the test only pins that
    // no field from a bad file leaks through.
    ChannelLifecycle r = read_channel_lifecycle(kEpochChannel).value_or(ChannelLifecycle{});
    EXPECT_EQ(r.epoch, 0u) << text;
    EXPECT_FALSE(r.draining) << text;
    EXPECT_EQ(r.epoch_since_unix, 0) << text;
  }
  // Unknown keys such as "other" are ignored; the three known fields are read as written.
  put(channel_lifecycle_path(kEpochChannel),
      "{\"epoch\":4,\"draining\":true,\"epoch_since_unix\":7,\"other\":[]}");
  EXPECT_EQ(read_channel_lifecycle(kEpochChannel).value_or(ChannelLifecycle{}).epoch, 4u);
  EXPECT_TRUE(read_channel_lifecycle(kEpochChannel).value_or(ChannelLifecycle{}).draining);
  EXPECT_EQ(read_channel_lifecycle(kEpochChannel).value_or(ChannelLifecycle{}).epoch_since_unix, 7.0);
}

// From a missing file, the first advance yields epoch 1. The file keeps a fixed key order, with
// draining_since_unix written as 0.0 while not draining.
TEST(ChannelEpochs, DrainAndAdvance) {
  TempDir tmp;
  auto first = advance_channel_epoch(kEpochChannel);
  ASSERT_TRUE(first);
  // rfind with position 0 is a prefix test; epoch_since_unix is the current time, so only the text
  // before it is compared.
  EXPECT_EQ(
      slurp(channel_lifecycle_path(kEpochChannel))
          .rfind("{\"epoch\":1,\"draining\":false,\"draining_since_unix\":0.0,\"epoch_since_unix\":", 0),
      0u);

  auto drain = begin_channel_drain(kEpochChannel);
  ASSERT_TRUE(drain && drain->draining);
  std::string written = slurp(channel_lifecycle_path(kEpochChannel));
  // A second drain is idempotent: it keeps the first draining_since_unix and leaves the file
  // byte-for-byte unchanged.
  auto again = begin_channel_drain(kEpochChannel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->draining_since_unix, drain->draining_since_unix);
  EXPECT_EQ(slurp(channel_lifecycle_path(kEpochChannel)), written);

  // Advancing ends the drain: epoch goes 1→2, draining clears, draining_since_unix resets to 0,
  // and the new opening time is not earlier than the first.
  auto next = advance_channel_epoch(kEpochChannel);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->epoch, 2u);
  EXPECT_FALSE(next->draining);
  EXPECT_EQ(next->draining_since_unix, 0);
  EXPECT_GE(next->epoch_since_unix, first->epoch_since_unix);
}

TEST(ChannelEpochs, TicketsFollowDrainsAndEpochs) {
  TempDir tmp;
  // nullopt means the work carries no earlier claim; with no record the ticket gets epoch 0 and
  // the home's current lifecycle id.
  auto fresh = admit_channel_work(kEpochChannel, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->epoch, 0u);
  EXPECT_EQ(fresh->lifecycle_id, current_lifecycle_id()->id);

  // Three advances from no record leave epoch 3, which the next ticket takes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance_channel_epoch(kEpochChannel));
  auto ticket = admit_channel_work(kEpochChannel, std::nullopt);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->epoch, 3u);
  EXPECT_TRUE(recheck_channel_admission(*ticket));
  // The epoch-0 ticket is now behind the record's epoch 3 and is refused as purged.
  EXPECT_EQ(refusal_text(recheck_channel_admission(*fresh)),
            "admission refused for channel c1: the channel's data was purged since this work was admitted");

  // While draining, even a current ticket is refused, and fresh admission gets the longer message
  // about an unfinished purge.
  ASSERT_TRUE(begin_channel_drain(kEpochChannel));
  EXPECT_EQ(refusal_text(recheck_channel_admission(*ticket)),
            "admission refused for channel c1: the channel is draining");
  EXPECT_EQ(
      refusal_text(admit_channel_work(kEpochChannel, std::nullopt)),
      "admission refused for channel c1: the channel is draining (a purge is in progress or was left unfinished)");
  // Advancing clears the drain but moves the record to epoch 4, so the epoch-3 ticket is refused
  // as purged rather than as draining.
  ASSERT_TRUE(advance_channel_epoch(kEpochChannel));
  EXPECT_EQ(refusal_text(recheck_channel_admission(*ticket)),
            "admission refused for channel c1: the channel's data was purged since this work was admitted");

  auto old_id = ticket->lifecycle_id;
  // A fresh lifecycle replaces the home's id, so the ticket's lifecycle id no longer matches.
  ASSERT_TRUE(start_fresh_lifecycle());
  EXPECT_EQ(
      refusal_text(recheck_channel_admission(*ticket)),
      "admission refused for channel c1: the Korvel home was re-initialized since this work was admitted");
  // A claim time of 1e12 is far past any epoch opening, so the refusal rests on the old lifecycle
  // id alone.
  EXPECT_EQ(
      refusal_text(admit_channel_work(kEpochChannel, LifecycleClaim{old_id, 1e12})),
      "work claimed under an earlier Korvel lifecycle is refused (the home was purged or re-initialized since)");
}

TEST(ChannelEpochs, ClaimTimeAgainstEpochOpening) {
  TempDir tmp;
  std::string id = current_lifecycle_id()->id;
  // The half second makes the comparison depend on fractional time; nextafter below gives the
  // nearest smaller double.
  const double opened = 1700000000.5;
  ChannelLifecycle rec;
  rec.epoch = 2;
  rec.epoch_since_unix = opened;
  ASSERT_TRUE(write_channel_lifecycle(kEpochChannel, rec));
  // For the record opened at `opened`, a claim at exactly that time is admitted (the bound is
  // inclusive), while one a single double earlier, or at 0, is refused. Channel "fresh" has no
  // record, so its opening time is 0 and a claim at 0 passes.
  struct Case {
    const char* channel;
    double claimed_at;
    bool admitted;
  } cases[] = {
      {"c1", opened, true}, {"c1", opened + 1, true}, {"c1", std::nextafter(opened, 0.0), false},
      {"c1", 0, false},     {"fresh", 0, true},
  };
  for (const auto& c : cases) {
    // The claim carries the current lifecycle id, so only the claim time decides each case.
    auto t = admit_channel_work(safe_id(c.channel), LifecycleClaim{id, c.claimed_at});
    EXPECT_EQ(t.has_value(), c.admitted) << c.channel << " " << c.claimed_at;
    if (!c.admitted) {
      EXPECT_EQ(t.error().text(),
                std::string("admission refused for channel ") + c.channel +
                    ": the channel's current lifecycle epoch opened after this work was claimed");
    } else {
      EXPECT_EQ(t->lifecycle_id, id);
    }
  }
}

// The ticket is taken before lifecycle/reset.json exists. Once the marker is present, every
// admission path fails with the same Usage error, with or without a draining record, so the reset
// check comes before the drain check.
TEST(ChannelEpochs, RefusedWhileResetClosesAdmission) {
  TempDir tmp;
  auto ticket = admit_channel_work(kEpochChannel, std::nullopt);
  ASSERT_TRUE(ticket);
  put(tmp.home() / "lifecycle" / "reset.json", "{}");
  ChannelLifecycle draining;
  draining.draining = true;
  for (bool is_draining : {false, true}) {
    if (is_draining) {
      ASSERT_TRUE(write_channel_lifecycle(kEpochChannel, draining));
    }
    // The three paths are plain admission, admission with a claim at time 0, and rechecking an
    // existing ticket.
    for (const auto& r : {admit_channel_work(kEpochChannel, std::nullopt).error(),
                          admit_channel_work(kEpochChannel, LifecycleClaim{ticket->lifecycle_id, 0}).error(),
                          recheck_channel_admission(*ticket).error()}) {
      EXPECT_EQ(r.kind, ErrorKind::Usage);
      EXPECT_EQ(r.text(), kResetInProgress);
    }
  }
}

// Channel ids are checked where they are read; the epoch functions take
// nothing else.
static_assert(!std::is_invocable_v<decltype(&admit_channel_work), std::string_view,
                                   const std::optional<LifecycleClaim>&>);
// Listing std::string, string_view and const char* closes each implicit route from raw text into
// these functions.
static_assert(!std::is_invocable_v<decltype(&begin_channel_drain), std::string>);
static_assert(!std::is_invocable_v<decltype(&advance_channel_epoch), const char*>);
static_assert(!std::is_invocable_v<decltype(&read_channel_lifecycle), std::string>);
static_assert(!std::is_invocable_v<decltype(&write_channel_lifecycle), std::string, const ChannelLifecycle&>);

TEST(ChannelEpochs, UnsafeChannelIdsAreRefusedAndCreateNothing) {
  TempDir tmp;
  // Covers traversal, a path separator, the empty id and an embedded space.
  for (const char* bad : {"..", "../id", "a/b", "", "c 1"}) {
    auto id = SafeId::check("channel id", bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().kind, ErrorKind::Usage) << bad;
    EXPECT_EQ(id.error().text(), "invalid channel id '" + std::string(bad) + "'");
  }
  // TempDir leaves home() uncreated, so its absence shows that rejecting an id created no
  // directories.
  EXPECT_FALSE(fs::exists(tmp.home()));
}

}  // namespace
}  // namespace korvel
