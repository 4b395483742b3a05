// One publish job against a scripted backend and a scripted upload driver:
// the deferrals before any transfer, the driver's retry rules and which
// failures count in upload.json, and what a publication leaves in the
// store state, the linking channels' mirrors and the engagement log.
#include "sync/publish_step.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"
#include "support/stepped_clock.hpp"
#include "sync/sync_backend.hpp"
#include "util/digest.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

// A recorded transcript, read once from the source tree when the program starts. It is both the
// job's bytes and the expected mirror content.
const std::string kAnnTranscript =
    slurp(fs::path(KORVEL_SOURCE_DIR) / "tests/unit/facts/data/claude_session.jsonl");
// The stamp here is 09:59:00, while own_row's creation time is 09:58:00, so the name is built from
// the transcript's own start time.
constexpr std::string_view kAnnMirrorName = "20250601T095900Z__claude-code__ann-s1.jsonl";

// The row linking session "sa" to a channel. Giving unlinked_at marks it unlinked; the fixture
// does this for c2 only.
LinkedSession own_row(const fs::path& transcript, std::optional<std::string> unlinked_at = std::nullopt) {
  return LinkedSession{
      safe_id("sa"),         "u1", "claude-code", "ann-s1", transcript.string(), "2025-06-01T09:58:00Z",
      std::move(unlinked_at)};
}

// A commit receipt covering every byte in one generation-1 segment, with the digest and size taken
// from the bytes given. Its layout tag is the one the store record is later expected to hold.
PublishReceipt receipt_of(const std::string& bytes) {
  PublishReceipt r;
  r.layout_tag = "g1:7:" + std::string(64, 'c');
  r.sha256 = sha256_hex(bytes);
  r.size = bytes.size();
  r.layout = CommittedLayout{1, {SegmentRef{"sa.g00000001.s00000001", bytes.size(), r.sha256}}};
  r.bytes_sent = bytes.size();
  r.committed_end = bytes.size();
  r.not_an_append = true;
  return r;
}

class PublishStepTest : public testing::SyncBackendTest {
 protected:
  // Each .value() throws if its step fails, so a broken backend stops the fixture early. Store
  // work is admitted under the workspace's store-lock channel id, and each channel gets its own
  // admission ticket and mirror directory. c1 still links the session; c2's row is unlinked.
  void SetUp() override {
    SyncBackendTest::SetUp();
    put(transcript, kAnnTranscript);
    api = client();
    storage = storage_context(*api).value();
    store = open_store_client(*api).value();
    ticket = admit_channel_work(store_lock_channel_id(safe_id("w1")).value(), std::nullopt).value();
    for (const std::string id : {"c1", "c2"}) {
      SessionLink link = link_in(id);
      link.channel_name = id == "c1" ? "general" : "old";
      channels.push_back({link,
                          {own_row(transcript, id == "c2" ? std::optional<std::string>("t") : std::nullopt)},
                          admit_channel_work(safe_id(id), std::nullopt).value(),
                          channel_mirror_dir(safe_id(id))});
    }
    // This copy of c1's row is what context() passes as the session's row.
    row = channels.front().rows.front();
  }

  // Builds a context from the fixture's fields on each call, so a test can change known, budget,
  // stop_word or script between publications.
  PublishContext context() {
    PublishContext c{.storage = storage,
                     .store = store,
                     .workspace_id = safe_id("w1"),
                     .bucket_id = "store-w1",
                     .channels = channels,
                     .rows = {{"sa", &*row}},
                     .known = {},
                     .store_dir = store_dir,
                     .store_ticket = *ticket,
                     .budget = budget,
                     .stop_check = [this] { return stop_word; },
                     .upload_stop_check = {},
                     .clock = clock};
    // The known layout is offered only when the test has set one.
    if (known) c.known.emplace("sa", *known);
    c.driver = [this](const LocalTranscript&) {
      // Each driver call records its pin policy and whether a known layout was offered, runs the
      // while_driving hook, then takes the next scripted outcome. The script must hold an outcome
      // for every call the step makes.
      return [this](const std::optional<KnownLayout>& k, PinPolicy policy) -> Result<DriveOutcome> {
        policies.push_back(policy);
        knowns.push_back(k.has_value());
        if (while_driving) while_driving();
        auto next = std::move(script.front());
        script.pop_front();
        return next;
      };
    };
    return c;
  }

  LocalTranscript job(std::optional<std::string> sha256 = std::nullopt) {
    // The job's mtime is 1.5, the value record_upload(1.5) stores, so a planted record matches
    // this job.
    return LocalTranscript{safe_id("sa"), transcript, std::move(sha256), kAnnTranscript.size(), 1.5};
  }
  PublishOutcome publish(std::optional<std::string> sha256 = std::nullopt) {
    return publish_session_step(context(), job(std::move(sha256)));
  }
  // The store's staging directory for "sa". upload.json and materialize.bin live here.
  fs::path staging() const { return staging_dir(store_dir, safe_id("sa")); }
  // An upload.json with attempts counted so far.
  void plant_obligation(std::uint32_t attempts) {
    Obligation ob;
    ob.session_id = "sa";
    ob.source = transcript.string();
    ob.attempts = attempts;
    ASSERT_TRUE(save_obligation(staging(), ob));
  }
  // Writes a store upload record with the transcript's size, the given mtime and the tag "g1:7:x",
  // the same tag as the known layout set in the deferral cases.
  void record_upload(double mtime) {
    SyncState state;
    state.uploads["sa"] = UploadState{kAnnTranscript.size(), mtime, "g1:7:x", std::nullopt, {}, 0};
    put(sync_state_path(store_dir), encode_sync_state(state));
  }

  const fs::path transcript = home_.path() / "a.jsonl";
  const fs::path store_dir = workspace_store_dir(safe_id("w1"));
  std::optional<ApiClient> api;
  StorageContext storage;
  StoreClient store;
  std::optional<AdmissionTicket> ticket;
  std::vector<PassChannel> channels;
  std::optional<LinkedSession> row;
  // Starts the tick budget now with its full length. A zero-second budget counts as already spent.
  TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
  testing::SteppedClock clock;
  std::optional<std::string> stop_word;
  std::optional<KnownLayout> known;
  std::deque<Result<DriveOutcome>> script;
  std::function<void()> while_driving;  // runs inside each driver call
  std::vector<PinPolicy> policies;
  std::vector<bool> knowns;
};

TEST_F(PublishStepTest, DefersBeforeAnyTransferAndAnUpToDateSessionTakesNoSlot) {
  struct Case {
    const char* name;
    bool budget_spent, slots_held, staging_held, recorded, knows_layout;
    std::string_view word, reason;
  } cases[] = {
      {"a budget whose elapsed time equals its limit", true, false, false, false, false, "deferred",
       "budget"},
      {"all four slots held elsewhere", false, true, false, false, false, "deferred", "slots"},
      {"the staging lock held while the stop check answers", false, false, true, false, false, "deferred",
       "locked"},
      {"a matching record and a known layout", false, true, false, true, true, "up_to_date", ""},
      {"a matching record without a known layout is driven again", false, true, false, true, false,
       "deferred", "slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the store directory, so records and staging left by an earlier case do not carry
    // over. The held locks and slots are released when `held` goes out of scope at the end of each
    // iteration.
    fs::remove_all(store_dir, ec);
    budget = c.budget_spent ? TickBudget{std::chrono::steady_clock::now(), std::chrono::seconds(0)}
                            : TickBudget{std::chrono::steady_clock::now(), kTickBudget};
    known.reset();
    if (c.knows_layout) known = KnownLayout{StoreLayout{}, "g1:7:x"};
    if (c.recorded) record_upload(1.5);
    std::vector<UniqueFd> held;
    if (c.slots_held)
      for (int i = 0; i < 4; ++i) held.push_back(std::move(**take_transfer_slot()));
    if (c.staging_held) held.push_back(std::move(**try_lock_named(staging())));
    // A stop word while the staging lock is held elsewhere defers with "locked" rather than
    // waiting for the lock.
    stop_word = c.staging_held ? std::optional<std::string>("drain") : std::nullopt;

    PublishOutcome outcome = publish();
    EXPECT_EQ(outcome.word(), c.word);
    if (auto* deferred = std::get_if<PublishOutcome::Deferred>(&outcome.value)) {
      EXPECT_EQ(deferred->reason, c.reason);
    }
    // No case reaches the driver.
    EXPECT_TRUE(policies.empty());
  }
}

TEST_F(PublishStepTest, TheDriverIsCalledAgainOnceAndOnlyItsOwnFailuresCountInUploadJson) {
  const CommandError network = CommandError::transfer(Fault{"connection reset", "network", "reset"});
  struct Case {
    const char* name;
    std::vector<Result<DriveOutcome>> outcomes;
    bool verified;  // the job carries an expected digest
    std::string_view word;
    std::vector<PinPolicy> policies;
    std::string message;
    std::uint32_t attempts_after;  // upload.json started with 2
  } cases[] = {
      {"restart, then a fresh publication",
       {DriveRestart{"gone"}, DrivePublished{receipt_of(kAnnTranscript)}},
       false,
       "published",
       {PinPolicy::Normal, PinPolicy::Fresh},
       "",
       2},
      {"restart twice",
       {DriveRestart{"gone"}, DriveRestart{"gone again"}},
       false,
       "failed",
       {PinPolicy::Normal, PinPolicy::Fresh},
       "gone again",
       2},
      {"a conflict under a verified snapshot",
       {DriveConflict{"moved"}},
       true,
       "failed",
       {PinPolicy::Normal},
       "moved",
       2},
      {"a refusal waits for the join",
       {std::unexpected(CommandError::denied("no access"))},
       false,
       "failed",
       {PinPolicy::Normal},
       "no access",
       2},
      {"a network failure counts",
       {std::unexpected(network)},
       false,
       "failed",
       {PinPolicy::Normal},
       "connection reset",
       3},
      {"a drain stops the upload",
       {DriveStopped{"drain", 5}},
       false,
       "incomplete",
       {PinPolicy::Normal},
       "",
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    policies.clear();
    script.assign(c.outcomes.begin(), c.outcomes.end());
    plant_obligation(2);
    const double before = now_unix();
    PublishOutcome outcome =
        publish(c.verified ? std::optional<std::string>(sha256_hex(kAnnTranscript)) : std::nullopt);
    const double after = now_unix();
    EXPECT_EQ(outcome.word(), c.word);
    EXPECT_EQ(policies, c.policies);
    if (const auto* failure = outcome.failed()) {
      EXPECT_EQ(failure->error.text(), c.message);
      // Only a denial is left unrecorded.
      EXPECT_EQ(failure->unrecorded, failure->error.kind == ErrorKind::Denied);
      if (c.verified) {
        EXPECT_TRUE(fault_is(failure->error, "rpc", "generation_conflict"));
      }
    }
    // upload.json may no longer exist after a publication. The count is checked only when the file
    // is present.
    if (auto ob = read_obligation(staging())) {
      EXPECT_EQ(ob->attempts, c.attempts_after);
      if (c.attempts_after == 3) {
        // A counted failure pushes the next retry 600 seconds past the time of the call, checked
        // between the clock readings taken before and after it.
        EXPECT_GE(ob->next_retry_unix, before + 600);
        EXPECT_LE(ob->next_retry_unix, after + 600);
      }
    }
  }
}

TEST_F(PublishStepTest, APublicationReachesOnlyTheChannelsThatStillLinkTheSession) {
  script.push_back(DrivePublished{receipt_of(kAnnTranscript)});
  PublishOutcome outcome = publish();
  ASSERT_EQ(outcome.word(), "published");
  const auto& published = std::get<PublishOutcome::Published>(outcome.value);
  // gtest evaluates the streamed message only when the expectation fails, so front() is reached
  // only when a warning exists.
  EXPECT_TRUE(published.warnings.empty()) << published.warnings.front().error.text();
  ASSERT_TRUE(published.scan);

  const fs::path c1 = channels[0].mirror_dir, c2 = channels[1].mirror_dir;
  EXPECT_EQ(slurp(c1 / kAnnMirrorName), kAnnTranscript);
  // c2's row is unlinked, so only c1 gets the copy. The staging copy and any staging under c1 are
  // gone afterwards.
  EXPECT_FALSE(fs::exists(c2 / kAnnMirrorName));
  EXPECT_FALSE(fs::exists(staging() / "materialize.bin"));
  EXPECT_FALSE(fs::exists(staging_dir(c1, safe_id("sa"))));
  const SyncState channel_state = read_sync_state(sync_state_path(c1)).value_or(SyncState{});
  EXPECT_EQ(channel_state.objects.at("sessions/sa.jsonl").mirror_file, std::string(kAnnMirrorName));
  EXPECT_EQ(json::parse(slurp(sync_state_path(c1)))->at("version"), 6);
  const SyncState store_state = read_sync_state(sync_state_path(store_dir)).value_or(SyncState{});
  // The store record takes its mtime from the job (1.5) and its etag from the receipt's layout
  // tag.
  EXPECT_EQ(store_state.uploads.at("sa").mtime, 1.5);
  EXPECT_EQ(store_state.uploads.at("sa").etag, "g1:7:" + std::string(64, 'c'));
  EXPECT_EQ(json::parse(slurp(sync_state_path(store_dir)))->at("version"), 6);

  // Every consultation once, in order; a later publication of the same
  // session logs only the ones that came since.
  auto ordinals = [] {
    std::vector<std::uint64_t> seen;
    std::string log = slurp(engagement_log_path());
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      Json record = *json::parse(log.substr(at, end - at));
      EXPECT_EQ(record.at("channel_id"), "c1");
      EXPECT_EQ(record.at("session_id"), "ann-s1");
      EXPECT_EQ(record.contains("surface"), record.at("kind") == "doorway");
      seen.push_back(record.at("ordinal"));
    }
    return seen;
  };
  EXPECT_EQ(ordinals(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  SyncState lowered = read_sync_state(sync_state_path(c1)).value_or(SyncState{});
  // The channel state's facts count the actions already logged. Lowering the count from 4 to 3
  // makes the next publication log only the fourth again, so the ordinals read 1, 2, 3, 4, 4.
  lowered.objects.at("sessions/sa.jsonl").facts->korvel_actions = 3;
  put(sync_state_path(c1), encode_sync_state(lowered));
  script.push_back(DrivePublished{receipt_of(kAnnTranscript)});
  ASSERT_EQ(publish().word(), "published");
  EXPECT_EQ(ordinals(), (std::vector<std::uint64_t>{1, 2, 3, 4, 4}));
}

TEST_F(PublishStepTest, ACurrentSessionReachesAChannelThatLacksItOnlyAsPublished) {
  StoreLayout layout;
  layout.session_id = "sa";
  layout.generation = 1;
  layout.total_size = kAnnTranscript.size();
  layout.total_sha256 = sha256_hex(kAnnTranscript);
  layout.segments = {SegmentRef{"sa.g00000001.s00000001", kAnnTranscript.size(), layout.total_sha256}};
  // A known layout matching the transcript, plus a matching record, makes the session current, so
  // no upload happens.
  known = KnownLayout{layout, "g1:7:" + std::string(64, 'c')};
  record_upload(1.5);
  const fs::path c1 = channels[0].mirror_dir, c2 = channels[1].mirror_dir;
  auto placed_warnings = [](const PublishOutcome& outcome) {
    EXPECT_EQ(outcome.word(), "up_to_date");
    return std::get<PublishOutcome::UpToDate>(outcome.value).warnings;
  };

  // The transcript was rewritten in place: nothing unverified is placed.
  put(transcript, std::string(kAnnTranscript.size(), 'x'));
  std::vector<PublishWarning> warnings = placed_warnings(publish());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ((std::pair{warnings[0].channel_id, warnings[0].stage}),
            (std::pair<std::string, std::string>{"c1", "materialize"}));
  EXPECT_TRUE(fault_is(warnings[0].error, "local_io", "integrity_sha")) << warnings[0].error.text();
  EXPECT_FALSE(fs::exists(c1 / kAnnMirrorName));
  EXPECT_FALSE(
      read_sync_state(sync_state_path(c1)).value_or(SyncState{}).objects.contains("sessions/sa.jsonl"));

  // As published: placed where it lacks (c2 no longer links it), verified.
  put(transcript, kAnnTranscript);
  // With the original bytes restored, c1 gets the file, and its state takes the etag from the
  // known tag and the digest from the layout. c2 still gets nothing.
  warnings = placed_warnings(publish());
  EXPECT_TRUE(warnings.empty()) << warnings.front().error.text();
  EXPECT_EQ(slurp(c1 / kAnnMirrorName), kAnnTranscript);
  EXPECT_FALSE(fs::exists(c2 / kAnnMirrorName));
  EXPECT_FALSE(fs::exists(staging() / "materialize.bin"));
  const ObjectState placed =
      read_sync_state(sync_state_path(c1)).value_or(SyncState{}).objects.at("sessions/sa.jsonl");
  EXPECT_EQ(placed.etag, known->tag);
  EXPECT_EQ(placed.sha256, layout.total_sha256);
  EXPECT_EQ(placed.mirror_file, std::string(kAnnMirrorName));
  EXPECT_TRUE(policies.empty());  // nothing was uploaded

  // Once there, it stays as it is.
  EXPECT_TRUE(placed_warnings(publish()).empty());
  EXPECT_EQ(read_sync_state(sync_state_path(c1)).value_or(SyncState{}).objects.at("sessions/sa.jsonl"),
            placed);
}

TEST_F(PublishStepTest, TheMirrorHoldsWhatWasCommittedWhenTheTranscriptMovesDuringTheUpload) {
  // The copy made beside the upload is of the bytes the job saw; a commit of
  // other bytes, or none, must not leave that copy in a mirror or behind.
  const std::string grown = kAnnTranscript + "{\"type\":\"summary\",\"summary\":\"later\"}\n";
  std::string rewritten = kAnnTranscript;
  rewritten[0] = ' ';
  struct Case {
    const char* name;
    std::string during;                    // the transcript once the driver runs
    std::optional<std::string> committed;  // the receipt's bytes; none: the driver fails
  } cases[] = {
      {"unchanged", kAnnTranscript, kAnnTranscript},
      {"grown and the longer bytes committed", grown, grown},
      {"rewritten in place and those bytes committed", rewritten, rewritten},
      {"the upload failed", grown, std::nullopt},
  };
  const fs::path mirror = channels[0].mirror_dir / kAnnMirrorName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(transcript, kAnnTranscript);
    fs::remove(mirror);
    // Runs inside the driver call, so the transcript changes after the job was read but before the
    // outcome is known.
    while_driving = [&] { put(transcript, c.during); };
    if (c.committed)
      script.push_back(DrivePublished{receipt_of(*c.committed)});
    else
      script.push_back(std::unexpected(CommandError::other("upload failed")));
    PublishOutcome outcome = publish();
    EXPECT_FALSE(fs::exists(staging() / "materialize.bin"));
    if (!c.committed) {
      EXPECT_EQ(outcome.word(), "failed");
      EXPECT_FALSE(fs::exists(mirror));
      continue;
    }
    ASSERT_EQ(outcome.word(), "published");
    const auto& published = std::get<PublishOutcome::Published>(outcome.value);
    EXPECT_TRUE(published.warnings.empty()) << published.warnings.front().error.text();
    EXPECT_EQ(slurp(mirror), *c.committed);
    ASSERT_TRUE(published.scan);
    // The facts the step reports must match a scan of the mirror file, that is, of the committed
    // bytes.
    auto scanned = read_session_facts(mirror, "claude-code");
    ASSERT_TRUE(scanned);
    EXPECT_EQ(published.scan->facts, scanned->facts);
  }
}

TEST_F(PublishStepTest, FailuresAfterTheCommitAreWarningsAndTheStoreStateIsStillWritten) {
  // The reclaim query has no answer here; a superseded layout asks for one.
  PublishReceipt superseded = receipt_of(kAnnTranscript);
  superseded.superseded = true;
  script.push_back(DrivePublished{superseded});
  const double before = now_unix();
  PublishOutcome outcome = publish();
  const auto& published = std::get<PublishOutcome::Published>(outcome.value);
  ASSERT_TRUE(published.reclaim);
  ASSERT_EQ(published.reclaim->failures.size(), 1u);
  EXPECT_TRUE(published.reclaim->failures[0].starts_with("could not ask what may be deleted for sa: "));
  const double due =
      read_sync_state(sync_state_path(store_dir)).value_or(SyncState{}).uploads.at("sa").reclaim_due_unix;
  // The reclaim is retried 3600 seconds after the call, checked between the readings taken before
  // and after it.
  EXPECT_GE(due, before + 3600);
  EXPECT_LE(due, now_unix() + 3600);

  // The transcript was cut below what the commit covers.
  put(transcript, kAnnTranscript.substr(0, 100));
  std::error_code ec;
  fs::remove_all(channels[0].mirror_dir, ec);
  script.push_back(DrivePublished{receipt_of(kAnnTranscript)});
  outcome = publish();
  const auto& cut = std::get<PublishOutcome::Published>(outcome.value);
  ASSERT_EQ(cut.warnings.size(), 1u);
  EXPECT_EQ(cut.warnings[0].channel_id, "");
  EXPECT_EQ(cut.warnings[0].stage, "materialize");
  EXPECT_TRUE(fault_is(cut.warnings[0].error, "local_io", "integrity_size"));
  EXPECT_FALSE(cut.scan);
  EXPECT_FALSE(fs::exists(channels[0].mirror_dir / kAnnMirrorName));
  EXPECT_EQ(read_sync_state(sync_state_path(store_dir)).value_or(SyncState{}).uploads.at("sa").size,
            kAnnTranscript.size());
}

}  // namespace
}  // namespace korvel
