/*
 * Tests the lifecycle record that ties work to one incarnation of the state home.
 * current_lifecycle_id reads, or mints once, a 32-hex-character id in lifecycle/id.json.
 * check_lifecycle_binding and admit_state_change accept only claims naming that id. A reset.json
 * marker makes admission, invocation and binding refuse with kResetInProgress. Commands hold the
 * admission and invocation lock files shared, while a reset takes admission exclusively and waits
 * for invocations to drain. start_fresh_lifecycle replaces the record and removes the per-channel
 * lifecycle files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "support/start_gate.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Refusal when no readable record exists to match a claim against.
const std::string kBeforeHome = "work claimed before this Korvel home existed is refused";
// Refusal when the record names a different id than the claim.
const std::string kEarlier =
    "work claimed under an earlier Korvel lifecycle is refused (the home was purged or re-initialized since)";

// Two processes race to mint, ten rounds over. Both must report the id left on disk, the file must
// be 0600, and no mint-* file (the names lifecycle_mint_path builds) may remain.
TEST(Lifecycle, RacingMintersAgreeOnOneId) {
  for (int round = 0; round < 10; ++round) {
    TempDir tmp;
    testing::StartGate gate;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = testing::spawn_child([&] {
        gate.wait();
        auto id = current_lifecycle_id();
        if (!id) return 1;
        std::string line = id->id + "\n";
        return ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 2;
      });
    }
    ::close(out[1]);
    // The write end was closed just above, so the read below ends once both children exit. The
    // gate opens only after both are forked, so they start together.
    gate.open();
    for (pid_t k : kids) ASSERT_EQ(testing::wait_child(k), 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);

    auto stored = read_lifecycle_id();
    ASSERT_TRUE(stored);
    EXPECT_EQ(got, stored->id + "\n" + stored->id + "\n");
    EXPECT_EQ(mode_of(lifecycle_id_path()), 0600);
    for (const auto& e : fs::directory_iterator(lifecycle_dir()))
      EXPECT_NE(e.path().filename().string().rfind("mint-", 0), 0u) << e.path();
  }
}

// Under umask 022 the lifecycle directory is 0755 while the record and both lock files are 0600. A
// second call returns the stored id instead of minting again, and created_unix is written as a
// double, so 0 shows as 0.0.
TEST(Lifecycle, MintedRecordFormat) {
  TempDir tmp;
  testing::ScopedUmask mask(022);
  auto id = current_lifecycle_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(mode_of(lifecycle_dir()), 0755);
  ASSERT_TRUE(enter_admission());
  ASSERT_TRUE(enter_invocation());
  EXPECT_EQ(mode_of(lifecycle_dir() / "admission.lock"), 0600);
  EXPECT_EQ(mode_of(lifecycle_dir() / "invocation.lock"), 0600);
  EXPECT_EQ(id->id.size(), 32u);
  EXPECT_EQ(id->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(slurp(lifecycle_id_path()), encode_lifecycle_id(*id));
  EXPECT_EQ(current_lifecycle_id()->id, id->id);
  EXPECT_EQ(encode_lifecycle_id({"ab", 0}), "{\"id\":\"ab\",\"created_unix\":0.0}");
  // Each call to new_lifecycle_id yields a different id.
  EXPECT_NE(new_lifecycle_id(), new_lifecycle_id());
}

// The bad records are: an empty id, non-JSON, trailing text, a missing created_unix, and a
// duplicate id key. Each fails with ErrorKind::Other, stays byte for byte on disk, and makes a
// binding check answer as if no home existed.
TEST(Lifecycle, UnreadableRecordIsNeverOverwrittenByMinting) {
  for (const char* bad :
       {"{\"id\":\"\",\"created_unix\":1.0}", "not json", "{\"id\":\"abc\",\"created_unix\":1.0} trailing",
        "{\"id\":\"abc\"}", "{\"id\":\"a\",\"id\":\"b\",\"created_unix\":1.0}"}) {
    TempDir tmp;
    put(lifecycle_id_path(), bad);
    auto id = current_lifecycle_id();
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().kind, ErrorKind::Other);
    EXPECT_EQ(id.error().text(), "the lifecycle record exists but cannot be read");
    EXPECT_EQ(slurp(lifecycle_id_path()), bad);
    EXPECT_EQ(check_lifecycle_binding("abc").error().text(), kBeforeHome);
  }
}

TEST(Lifecycle, Binding) {
  TempDir tmp;
  // Checking a binding with no record neither mints nor creates the file.
  EXPECT_EQ(check_lifecycle_binding("abc").error().text(), kBeforeHome);
  EXPECT_FALSE(fs::exists(lifecycle_id_path()));

  // Outer whitespace, an integer created_unix and an unknown key are all accepted.
  put(lifecycle_id_path(), " {\"id\":\"abc\",\"created_unix\":5,\"note\":\"x\"} \n");
  EXPECT_EQ(read_lifecycle_id()->id, "abc");
  struct Case {
    const char* claimed;
    std::string refusal;  // empty: admitted
  } cases[] = {{"abc", ""}, {"abcd", kEarlier}, {"ab", kEarlier}, {"", kEarlier}};
  for (const auto& c : cases) {
    auto r = check_lifecycle_binding(c.claimed);
    EXPECT_EQ(r ? "" : r.error().text(), c.refusal) << c.claimed;
    EXPECT_EQ(admit_state_change(LifecycleClaim{c.claimed, 0}).has_value(), c.refusal.empty());
  }
  // A state change with no claim is admitted while no reset runs.
  EXPECT_TRUE(admit_state_change(std::nullopt));
}

// reset.json counts whether it is a file or a directory. While present, every entry point fails
// with Usage and kResetInProgress, and even an unclaimed state change is refused.
TEST(Lifecycle, ResetMarkerClosesAdmission) {
  for (bool as_dir : {false, true}) {
    TempDir tmp;
    put(lifecycle_id_path(), "{\"id\":\"abc\",\"created_unix\":5.0}");
    fs::path marker = lifecycle_dir() / "reset.json";
    if (as_dir)
      fs::create_directories(marker);
    else
      put(marker, "{}");
    EXPECT_TRUE(reset_in_progress());
    for (auto r : {enter_admission().error(), enter_admission_in(tmp.home()).error(),
                   enter_invocation().error(), check_lifecycle_binding("abc").error()}) {
      EXPECT_EQ(r.kind, ErrorKind::Usage);
      EXPECT_EQ(r.text(), kResetInProgress);
    }
    EXPECT_FALSE(admit_state_change(std::nullopt));
    // The reset itself still takes its locks.
    auto excl = acquire_admission_exclusive(0);
    ASSERT_TRUE(excl && *excl);
    EXPECT_TRUE(wait_invocations_drained());
  }
}

// A held admission keeps the exclusive try out until it is released. Invocations are shared, so
// two can be held at once.
TEST(Lifecycle, ExclusiveTryAgainstSharedHolder) {
  TempDir tmp;
  auto admitted = enter_admission();
  ASSERT_TRUE(admitted);
  auto excl = acquire_admission_exclusive(0);
  ASSERT_TRUE(excl);
  EXPECT_FALSE(*excl);
  admitted->reset();
  excl = acquire_admission_exclusive(0);
  ASSERT_TRUE(excl && *excl);
  excl->reset();
  auto a = enter_invocation(), b = enter_invocation();
  EXPECT_TRUE(a && b);
}

// The invocation side is held drained first, then a command starts entering, and the marker is
// written before the release. Whether or not the waiter had already queued, it must see the marker
// and refuse.
TEST(Lifecycle, CommandWaitingBehindResetIsRefused) {
  TempDir tmp;
  auto drained = wait_invocations_drained();
  ASSERT_TRUE(drained);
  auto waiter = std::async(std::launch::async, [] { return enter_invocation(); });
  put(lifecycle_dir() / "reset.json", "{}");
  drained->reset();
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kResetInProgress);
}

// A garbage record is replaced by a 0600 record that the binding check accepts. The channels
// directory is gone afterwards whether or not it existed.
TEST(Lifecycle, FreshLifecycleReplacesRecordAndChannels) {
  for (bool with_channels : {false, true}) {
    TempDir tmp;
    put(lifecycle_id_path(), "garbage");
    if (with_channels) put(lifecycle_dir() / "channels" / "c1.json", "{\"epoch\":3}");
    auto fresh = start_fresh_lifecycle();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fs::exists(lifecycle_dir() / "channels"));
    EXPECT_EQ(read_lifecycle_id()->id, fresh->id);
    EXPECT_EQ(mode_of(lifecycle_id_path()), 0600);
    EXPECT_EQ(check_lifecycle_binding(fresh->id).has_value(), true);
  }
}

}  // namespace
}  // namespace korvel
