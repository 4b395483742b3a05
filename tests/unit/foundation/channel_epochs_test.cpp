#include <gtest/gtest.h>

#include <cmath>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

std::string refusal_text(const Status& s) { return s ? "" : s.error().text(); }
template <typename T>
std::string refusal_text(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(ChannelEpochs, ZeroRecordForMissingOrMalformedFiles) {
  TempDir tmp;
  EXPECT_EQ(channel_lifecycle_path("c1"), tmp.home() / "lifecycle" / "channels" / "c1.json");
  for (const char* text :
       {"", "{}", "{\"epoch\":-1}", "{\"epoch\":1.5}", "{\"draining\":1}", "{\"epoch\":2} x",
        "{\"epoch\":2,\"epoch\":3}", "[]", "{\"epoch_since_unix\":null}"}) {
    if (*text) put(channel_lifecycle_path("c1"), text);
    ChannelLifecycle r = read_channel_lifecycle("c1");
    EXPECT_EQ(r.epoch, 0u) << text;
    EXPECT_FALSE(r.draining) << text;
    EXPECT_EQ(r.epoch_since_unix, 0) << text;
  }
  put(channel_lifecycle_path("c1"), "{\"epoch\":4,\"draining\":true,\"epoch_since_unix\":7,\"other\":[]}");
  EXPECT_EQ(read_channel_lifecycle("c1").epoch, 4u);
  EXPECT_TRUE(read_channel_lifecycle("c1").draining);
  EXPECT_EQ(read_channel_lifecycle("c1").epoch_since_unix, 7.0);
}

TEST(ChannelEpochs, DrainAndAdvance) {
  TempDir tmp;
  auto first = advance_channel_epoch("c1");
  ASSERT_TRUE(first);
  EXPECT_EQ(
      slurp(channel_lifecycle_path("c1"))
          .rfind("{\"epoch\":1,\"draining\":false,\"draining_since_unix\":0.0,\"epoch_since_unix\":", 0),
      0u);

  auto drain = begin_channel_drain("c1");
  ASSERT_TRUE(drain && drain->draining);
  std::string written = slurp(channel_lifecycle_path("c1"));
  auto again = begin_channel_drain("c1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->draining_since_unix, drain->draining_since_unix);
  EXPECT_EQ(slurp(channel_lifecycle_path("c1")), written);

  auto next = advance_channel_epoch("c1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->epoch, 2u);
  EXPECT_FALSE(next->draining);
  EXPECT_EQ(next->draining_since_unix, 0);
  EXPECT_GE(next->epoch_since_unix, first->epoch_since_unix);
}

TEST(ChannelEpochs, TicketsFollowDrainsAndEpochs) {
  TempDir tmp;
  auto fresh = admit_channel_work("c1", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->epoch, 0u);
  EXPECT_EQ(fresh->lifecycle_id, current_lifecycle_id()->id);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance_channel_epoch("c1"));
  auto ticket = admit_channel_work("c1", std::nullopt);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->epoch, 3u);
  EXPECT_TRUE(recheck_channel_admission(*ticket));
  EXPECT_EQ(refusal_text(recheck_channel_admission(*fresh)),
            "admission refused for channel c1: the channel's data was purged since this work was admitted");

  ASSERT_TRUE(begin_channel_drain("c1"));
  EXPECT_EQ(refusal_text(recheck_channel_admission(*ticket)),
            "admission refused for channel c1: the channel is draining");
  EXPECT_EQ(refusal_text(admit_channel_work("c1", std::nullopt)),
            "admission refused for channel c1: the channel is draining (a purge is in progress or was left "
            "unfinished)");
  ASSERT_TRUE(advance_channel_epoch("c1"));
  EXPECT_EQ(refusal_text(recheck_channel_admission(*ticket)),
            "admission refused for channel c1: the channel's data was purged since this work was admitted");

  auto old_id = ticket->lifecycle_id;
  ASSERT_TRUE(start_fresh_lifecycle());
  EXPECT_EQ(
      refusal_text(recheck_channel_admission(*ticket)),
      "admission refused for channel c1: the Korvel home was re-initialized since this work was admitted");
  EXPECT_EQ(
      refusal_text(admit_channel_work("c1", LifecycleClaim{old_id, 1e12})),
      "work claimed under an earlier Korvel lifecycle is refused (the home was purged or re-initialized "
      "since)");
}

TEST(ChannelEpochs, ClaimTimeAgainstEpochOpening) {
  TempDir tmp;
  std::string id = current_lifecycle_id()->id;
  const double opened = 1700000000.5;
  ChannelLifecycle rec;
  rec.epoch = 2;
  rec.epoch_since_unix = opened;
  ASSERT_TRUE(write_channel_lifecycle("c1", rec));
  struct Case {
    const char* channel;
    double claimed_at;
    bool admitted;
  } cases[] = {
      {"c1", opened, true}, {"c1", opened + 1, true}, {"c1", std::nextafter(opened, 0.0), false},
      {"c1", 0, false},     {"fresh", 0, true},
  };
  for (const auto& c : cases) {
    auto t = admit_channel_work(c.channel, LifecycleClaim{id, c.claimed_at});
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

TEST(ChannelEpochs, RefusedWhileResetClosesAdmission) {
  TempDir tmp;
  auto ticket = admit_channel_work("c1", std::nullopt);
  ASSERT_TRUE(ticket);
  put(tmp.home() / "lifecycle" / "reset.json", "{}");
  ChannelLifecycle draining;
  draining.draining = true;
  for (bool is_draining : {false, true}) {
    if (is_draining) {
      ASSERT_TRUE(write_channel_lifecycle("c1", draining));
    }
    for (const auto& r : {admit_channel_work("c1", std::nullopt).error(),
                          admit_channel_work("c1", LifecycleClaim{ticket->lifecycle_id, 0}).error(),
                          recheck_channel_admission(*ticket).error()}) {
      EXPECT_EQ(r.kind, ErrorKind::Usage);
      EXPECT_EQ(r.text(), kResetInProgress);
    }
  }
}

TEST(ChannelEpochs, UnsafeChannelIdsAreRefusedAndCreateNothing) {
  TempDir tmp;
  for (const char* bad : {"..", "../id", "a/b", "", "c 1"}) {
    EXPECT_EQ(admit_channel_work(bad, std::nullopt).error().kind, ErrorKind::Usage) << bad;
    EXPECT_FALSE(begin_channel_drain(bad)) << bad;
    EXPECT_FALSE(advance_channel_epoch(bad)) << bad;
    EXPECT_FALSE(write_channel_lifecycle(bad, {})) << bad;
    EXPECT_EQ(read_channel_lifecycle(bad).epoch, 0u);
  }
  EXPECT_FALSE(fs::exists(tmp.home()));
}

}  // namespace
}  // namespace korvel
