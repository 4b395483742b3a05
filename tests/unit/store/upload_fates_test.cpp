// The driver's failure paths, one case per situation: the outcome, and what
// is left of the reservation, the S3 multipart uploads and upload.json.
#include <gtest/gtest.h>

#include <functional>

#include "store/upload_fake.hpp"

namespace korvel::testing {
namespace {

// Declared ahead so a case can hold a setup function that takes the fixture.
class UploadFateTest;

// One row of the table: transcript size, an optional setup run before the drive, and the four
// expected results compared by LeavesTheRecordAsTheTableSays.
struct FateCase {
  const char* name;
  std::size_t size;  // of the transcript
  std::function<void(UploadFateTest&)> arrange;
  const char* outcome;      // "conflict", "restart", "failure:<kind or class/code>"
  const char* reservation;  // the last reservation's state, or "none"
  std::size_t uploads;      // open S3 multipart uploads afterwards
  const char* record;       // upload.json's state word, or "deleted"
};

// Names the case in failure output instead of dumping its bytes.
void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }

// Turns an outcome into the table's words: Transfer errors become failure:<class>/<code>, with an
// empty code when there is none; other errors use their outcome label; results name their
// alternative, and any alternative not tested here reads as "conflict".
std::string describe(const Result<DriveOutcome>& outcome) {
  if (!outcome) {
    const CommandError& e = outcome.error();
    if (e.kind == ErrorKind::Transfer) return "failure:" + e.fault.cls + "/" + e.fault.code.value_or("");
    return "failure:" + std::string(e.outcome_label());
  }
  if (std::holds_alternative<DrivePublished>(*outcome)) return "published";
  if (auto* s = std::get_if<DriveStopped>(&*outcome)) return "stopped:" + s->reason;
  if (std::holds_alternative<DriveRestart>(*outcome)) return "restart";
  return "conflict";
}

// The word for a record state; "?" only for a value outside the enum.
const char* state_word(SegmentState s) {
  switch (s) {
    case SegmentState::Pinned:
      return "pinned";
    case SegmentState::Uploading:
      return "uploading";
    case SegmentState::Uploaded:
      return "uploaded";
    case SegmentState::Completed:
      return "completed";
  }
  return "?";
}

// An RPC error body with null details and hint; the code alone drives the classification, PL002
// giving conflict and PL003 layout_rejected in the table.
Json rpc_error(const std::string& code) {
  return Json{{"code", code}, {"message", "injected " + code}, {"details", nullptr}, {"hint", nullptr}};
}

// The using-declarations make the fixture's protected members public, because the table's lambdas
// reach them from outside the class.
class UploadFateTest : public UploadFakeTest, public ::testing::WithParamInterface<FateCase> {
 public:
  using UploadFakeTest::configure;
  using UploadFakeTest::current_layout;
  using UploadFakeTest::drive;
  using UploadFakeTest::fault;
  using UploadFakeTest::settings_;
  using UploadFakeTest::target_;
  using UploadFakeTest::write_transcript;

  // The layout handed to the table's drive; only the append row sets it.
  std::optional<KnownLayout> known_;

  void append_more() { append_transcript(transcript_bytes(MiB, 'q')); }

  // The stop check runs fn once, on its nth call (from 1), and never stops.
  void on_stop_check(int nth, std::function<void()> fn) {
    // The counter sits behind a shared_ptr so every copy of the lambda shares one count; fn fires
    // only when the count equals nth, so an nth of 0 or less never fires it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    settings_.stop_check = [calls, nth, fn]() -> std::optional<std::string> {
      if (++*calls == nth) fn();
      return std::nullopt;
    };
  }
  // Overwrites the first byte in place, keeping the size, so the transcript no longer matches what
  // was pinned.
  void flip_first_byte() const {
    std::fstream f(target_.transcript, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  void seed_object(const std::string& key, const std::string& data) const {
    control("POST", "/state",
            Json{{"objects", Json::array({Json{{"bucket", target_.bucket}, {"key", key}, {"data", data}}})}});
  }
  // An empty string when there is no upload.json yet.
  std::string first_segment_key() const {
    auto ob = read_obligation(target_.staging_dir);
    return ob ? "sessions/" + ob->segments[0].name : "";
  }
  // A first call that stops once the segment's S3 upload exists.
  void leave_open_multipart() {
    // Stops once the segment's S3 upload is recorded; the ASSERT only returns from this helper,
    // and the stop check is cleared so the table's drive runs unhindered.
    settings_.stop_check = [this]() -> std::optional<std::string> {
      auto ob = read_obligation(target_.staging_dir);
      if (ob && ob->segments[0].multipart) return "budget";
      return std::nullopt;
    };
    auto first = drive();
    ASSERT_TRUE(first && std::holds_alternative<DriveStopped>(*first));
    settings_.stop_check = nullptr;
  }
};

TEST_P(UploadFateTest, LeavesTheRecordAsTheTableSays) {
  const FateCase& c = GetParam();
  write_transcript(transcript_bytes(c.size));
  if (c.arrange) c.arrange(*this);
  auto outcome = drive(known_);
  EXPECT_EQ(describe(outcome), c.outcome);
  auto states = reservation_states();
  EXPECT_EQ(states.empty() ? "none" : states.back(), c.reservation);
  EXPECT_EQ(open_uploads(), c.uploads);
  auto ob = read_obligation(target_.staging_dir);
  EXPECT_EQ(ob ? state_word(ob->state) : "deleted", std::string(c.record));
}

// Columns: name, size, setup, outcome, last reservation state, open uploads, record word. The
// three rows that act on the first stop check (flipping the first byte of a 2 or 9 MiB transcript,
// or seeding other content under the segment's name) each end in restart, with the reservation
// released, no upload left and the record deleted.
const FateCase kFates[] = {
    {"repair_no_longer_current", 9 * MiB,
     [](UploadFateTest& t) {
       t.leave_open_multipart();
       auto ob = read_obligation(t.target_.staging_dir);
       // Rewriting repair_of to another 64-character value turns the resumed drive into a conflict
       // that releases the reservation, leaves no upload open and deletes the record.
       ob->repair_of = std::string(64, '0');
       ASSERT_TRUE(save_obligation(t.target_.staging_dir, *ob));
     },
     "conflict", "released", 0, "deleted"},
    {"fallback_snapshot_differs", 2 * MiB,
     [](UploadFateTest& t) {
       // The expected size and digest differ from the transcript, so the drive fails as
       // local_io/integrity_sha before reserving and the record stays pinned.
       t.settings_.expected_size = 2 * MiB + 1;
       t.settings_.expected_sha256 = std::string(64, '0');
     },
     "failure:local_io/integrity_sha", "none", 0, "pinned"},
    {"reserve_generation_conflict_on_append", 2 * MiB,
     [](UploadFateTest& t) {
       // Publishes first and records that layout, appends a MiB, then the extension's reserve gets
       // PL002: a conflict, with the earlier committed reservation still the last one.
       ASSERT_TRUE(t.drive());
       t.known_ = t.current_layout();
       t.append_more();
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_reserve"},
                    {"status", 400},
                    {"body", rpc_error("PL002")}});
     },
     "conflict", "committed", 0, "deleted"},
    {"reserve_fewer_segments", 2 * MiB,
     [](UploadFateTest& t) {
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_reserve"},
                    {"status", 200},
                    {"body", Json{{"reservation_id", "00000000-0000-4000-8000-000000000000"},
                                  {"generation", 1},
                                  {"first_sequence", 1},
                                  {"segment_count", 0},
                                  {"kind", "full"}}}});
     },
     "failure:api", "none", 0, "pinned"},
    {"reserve_segment_above_cap", 2 * MiB,
     [](UploadFateTest& t) {
       // A 1 MiB cap below the 2 MiB segment is reported as rpc/client_too_old; the reservation is
       // released and the record stays pinned.
       t.configure(Json{{"store_cap_bytes", MiB}});
     },
     "failure:rpc/client_too_old", "released", 0, "pinned"},
    {"pinned_bytes_changed", 2 * MiB,
     [](UploadFateTest& t) { t.on_stop_check(1, [&t] { t.flip_first_byte(); }); }, "restart", "released", 0,
     "deleted"},
    {"multipart_abandoned", 9 * MiB,
     [](UploadFateTest& t) { t.on_stop_check(1, [&t] { t.flip_first_byte(); }); }, "restart", "released", 0,
     "deleted"},
    {"segment_name_holds_other_content", 2 * MiB,
     [](UploadFateTest& t) { t.on_stop_check(1, [&t] { t.seed_object(t.first_segment_key(), "other"); }); },
     "restart", "released", 0, "deleted"},
    {"write_refused_released", 2 * MiB,
     [](UploadFateTest& t) {
       // An object write refused with AccessDenied inside a 400 body is a denied failure that
       // releases the reservation and keeps the record pinned.
       t.fault(Json{{"method", "POST"},
                    {"path", "/storage/v1/object/"},
                    {"status", 400},
                    {"body", Json{{"statusCode", "403"}, {"code", "AccessDenied"}, {"message", "no"}}}});
     },
     "failure:denied", "released", 0, "pinned"},
    {"part_refused_released", 9 * MiB,
     [](UploadFateTest& t) {
       // The same refusal on a part PUT, as an S3 XML 403.
       t.fault(Json{{"method", "PUT"},
                    {"path", "/storage/v1/s3/"},
                    {"status", 403},
                    {"body", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"}});
     },
     "failure:denied", "released", 0, "pinned"},
    {"write_refused_not_released", 2 * MiB,
     [](UploadFateTest& t) {
       t.fault(Json{{"method", "POST"},
                    {"path", "/storage/v1/object/"},
                    {"status", 400},
                    {"body", Json{{"statusCode", "403"}, {"code", "AccessDenied"}, {"message", "no"}}}});
       // When the release answers released false after the refusal, the outcome becomes conflict,
       // the reservation stays open and the record is deleted.
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_release"},
                    {"status", 200},
                    {"body", {{"released", false}}}});
     },
     "conflict", "open", 0, "deleted"},
    {"part_refused_not_released", 9 * MiB,
     [](UploadFateTest& t) {
       // The multipart version of the row above.
       t.fault(Json{{"method", "PUT"},
                    {"path", "/storage/v1/s3/"},
                    {"status", 403},
                    {"body", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"}});
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_release"},
                    {"status", 200},
                    {"body", {{"released", false}}}});
     },
     "conflict", "open", 0, "deleted"},
    {"commit_generation_conflict", 9 * MiB,
     [](UploadFateTest& t) {
       // PL002 at commit is a conflict that releases the reservation and deletes the record.
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_commit"},
                    {"status", 400},
                    {"body", rpc_error("PL002")}});
     },
     "conflict", "released", 0, "deleted"},
    {"commit_layout_rejected", 2 * MiB,
     [](UploadFateTest& t) {
       // PL003 at commit is reported as rpc/layout_rejected; the reservation is released and the
       // record deleted.
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_commit"},
                    {"status", 400},
                    {"body", rpc_error("PL003")}});
     },
     "failure:rpc/layout_rejected", "released", 0, "deleted"},
    {"commit_other_failure", 2 * MiB,
     [](UploadFateTest& t) {
       // Any other commit failure leaves the reservation open and the record at uploaded.
       t.fault(Json{{"method", "POST"},
                    {"path", "korvel_store_commit"},
                    {"status", 500},
                    {"body", rpc_error("XX000")}});
     },
     "failure:api", "open", 0, "uploaded"},
    {"part_other_failure", 9 * MiB,
     [](UploadFateTest& t) {
       // A 500 on a part leaves the reservation open, the multipart upload open and the record at
       // uploading.
       t.fault(Json{{"method", "PUT"},
                    {"path", "/storage/v1/s3/"},
                    {"status", 500},
                    {"body", "<Error><Code>InternalError</Code><Message>boom</Message></Error>"}});
     },
     "failure:api", "open", 1, "uploading"},
};

// Each instance is named after its case, so failures read by situation.
INSTANTIATE_TEST_SUITE_P(Fates, UploadFateTest, ::testing::ValuesIn(kFates),
                         [](const ::testing::TestParamInfo<FateCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace korvel::testing
