// upload.json and download.json: golden round trips, unusable inputs,
// saving, loading and removing, and the download resume rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/state_paths.hpp"
#include "store/checkpoint.hpp"
#include "store/obligation.hpp"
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

// Every record test reads its fixture files from this directory, which the build supplies through
// the macro.
const fs::path kData = KORVEL_TESTDATA_DIR;

// The round trip must give back the fixture byte for byte. Any change to key order, indentation or
// number formatting in encode_obligation breaks the final comparison in this test, even when the
// data is the same.
TEST(ObligationRecord, GoldenRoundTrip) {
  const std::string golden = slurp(kData / "upload.json");
  // The result converts to bool and carries error() on failure. The ASSERT streams that error so a
  // broken fixture shows why it was refused.
  auto o = parse_obligation(golden);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->mode, UploadMode::Delta);
  EXPECT_EQ(o->extends, 4u);
  ASSERT_EQ(o->segments.size(), 1u);
  ASSERT_TRUE(o->segments[0].multipart);
  EXPECT_EQ(o->segments[0].multipart->accepted.size(), 1u);
  // In the fixture, the only segment is mid multipart, with one accepted part and no object_etag
  // yet.
  EXPECT_FALSE(o->segments[0].object_etag);
  EXPECT_EQ(o->last_fault->code, "timeout");
  // encode_obligation returns an optional-like value, and EXPECT_EQ compares its contents with the
  // text.
  EXPECT_EQ(encode_obligation(*o), golden);

  // Only the required keys: every other one takes the fresh record's value.
  auto minimal = parse_obligation(slurp(kData / "upload-minimal.json"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->generation, 0u);
  EXPECT_FALSE(minimal->reservation_id || minimal->extends || minimal->repair_of || minimal->last_fault);
  // The saved form differs from upload-minimal.json because encoding writes out the keys that
  // parsing filled with defaults.
  EXPECT_EQ(encode_obligation(*minimal), slurp(kData / "upload-minimal-saved.json"));
}

// Null on an optional key reads as absent. Unknown keys at any depth are read and then dropped on
// save. A segment without name reads as an empty name.
TEST(ObligationRecord, NullsAndUnknownKeys) {
  Json v = *json::parse(slurp(kData / "upload.json"));
  for (const char* key : {"reservation_id", "extends", "repair_of", "last_fault"}) v[key] = nullptr;
  v["segments"][0]["multipart"] = nullptr;
  v["segments"][0]["object_etag"] = "m";
  v["segments"][0].erase("name");
  v["future"] = {{"x", {1, 2}}};
  v["segments"][0]["parts"][0]["later"] = true;
  // An integer is accepted here and written back as 30.0, so next_retry_unix is held as a
  // floating-point number.
  v["next_retry_unix"] = 30;
  auto o = parse_obligation(json::dump_pretty(v));
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->reservation_id || o->extends || o->repair_of || o->last_fault || o->segments[0].multipart);
  EXPECT_EQ(o->segments[0].name, "");
  EXPECT_EQ(o->segments[0].object_etag, "m");
  // Dereferenced directly because this record is expected to encode.
  std::string text = *encode_obligation(*o);
  // "extends" is searched with its quotes so only a key of that exact name counts. The other words
  // are distinctive enough as they stand.
  for (const char* gone :
       {"reservation_id", "\"extends\"", "repair_of", "last_fault", "multipart", "future", "later"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find("\"next_retry_unix\": 30.0"), std::string::npos);
  // An absent object_etag is written as an explicit null, while the absent top-level optionals
  // above are left out entirely.
  o->segments[0].object_etag.reset();
  EXPECT_NE(encode_obligation(*o)->find("\"object_etag\": null"), std::string::npos);
  // The fault has no code. The expected text shows that an absent code is omitted and the keys
  // come out as class, at_unix, message, nested by two more spaces.
  o->last_fault = FaultRecord{"local_io", std::nullopt, "disk", 3};
  EXPECT_NE(
      encode_obligation(*o)->find("\"last_fault\": {\n    \"class\": \"local_io\",\n    \"at_unix\": 3,\n"
                                  "    \"message\": \"disk\"\n  }"),
      std::string::npos);
}

// Each case must be refused twice: as text by parse_obligation, and as upload.json on disk by
// read_obligation.
TEST(ObligationRecord, UnusableInputs) {
  const std::string golden = slurp(kData / "upload.json");
  // Parses the golden record, applies one edit and pretty-prints it again. Each case therefore
  // differs from a valid record in a single respect.
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json v = *json::parse(golden);
    edit(v);
    return json::dump_pretty(v);
  };
  // The cases show that whole numbers written as floats (1.0), negatives, fractions and values
  // past 32 bits are refused. Unknown enum names, missing required keys and a null parked are
  // refused too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"empty object", "{}"},
      {"duplicate key", "{\"version\": 2, " + golden.substr(1)},
      {"trailing value", golden + " {}"},
      {"fractional at_unix", with([](Json& v) { v["last_fault"]["at_unix"] = 12.5; })},
      {"negative attempts", with([](Json& v) { v["attempts"] = -1; })},
      {"float generation", with([](Json& v) { v["generation"] = 1.0; })},
      {"unknown mode", with([](Json& v) { v["mode"] = "partial"; })},
      {"unknown state", with([](Json& v) { v["state"] = "done"; })},
      {"unknown segment state", with([](Json& v) { v["segments"][0]["state"] = "reserved"; })},
      {"missing source", with([](Json& v) { v.erase("source"); })},
      {"missing part md5", with([](Json& v) { v["segments"][0]["parts"][0].erase("md5"); })},
      {"null parked", with([](Json& v) { v["parked"] = nullptr; })},
      {"text start", with([](Json& v) { v["start"] = "100"; })},
      {"part number above 32 bits",
       with([](Json& v) { v["segments"][0]["parts"][0]["number"] = 4294967296ull; })},
      {"prefix without sha256", with([](Json& v) { v["prefix_segments"][0].erase("sha256"); })},
      {"accepted without etag",
       with([](Json& v) { v["segments"][0]["multipart"]["accepted"][0].erase("etag"); })},
  };
  // Each case overwrites the same upload.json, so a refusal cannot come from an earlier case's
  // file.
  TempDir dir(false);
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(parse_obligation(text));
    put(dir.path() / "upload.json", text);
    EXPECT_FALSE(read_obligation(dir.path()));
  }
  // A version the loader does not know still parses.
  const std::string v3 = with([](Json& v) { v["version"] = 3; });
  EXPECT_TRUE(parse_obligation(v3));
  put(dir.path() / "upload.json", v3);
  EXPECT_FALSE(read_obligation(dir.path()));
}

// The staging path does not exist at first, so the tests show that reading it gives nothing and
// removing it does nothing.
TEST(ObligationRecord, SaveLoadRemove) {
  TempDir dir(false);
  // With umask 022 a new file would normally be 0644. Expecting 0600 shows the save sets the
  // file's mode itself, while created directories keep the umask-derived 0755.
  testing::ScopedUmask mask(022);
  const fs::path staging = dir.path() / "store" / ".staging" / "sess-1";
  EXPECT_FALSE(read_obligation(staging));
  remove_obligation(staging);  // nothing there: nothing happens

  auto o = *parse_obligation(slurp(kData / "upload.json"));
  // save_obligation creates the missing store/.staging/sess-1 chain before writing.
  ASSERT_TRUE(save_obligation(staging, o));
  EXPECT_EQ(testing::mode_of(staging / "upload.json"), 0600);
  EXPECT_EQ(testing::mode_of(staging), 0755);
  // What is saved is the same text encode_obligation produces, so it matches the fixture exactly.
  EXPECT_EQ(slurp(staging / "upload.json"), slurp(kData / "upload.json"));
  EXPECT_EQ(read_obligation(staging), o);

  // A transcript path that is not UTF-8 is refused; the earlier record stays.
  Obligation bad = o;
  bad.source = "/t/\xff.jsonl";
  auto refused = save_obligation(staging, bad);
  ASSERT_FALSE(refused);
  // The refusal is classed local_io, and its text names the path that was refused.
  EXPECT_EQ(refused.error().fault.cls, "local_io");
  EXPECT_NE(refused.error().text().find("/t/"), std::string::npos);
  // A refused save leaves the previous upload.json readable and unchanged.
  EXPECT_EQ(read_obligation(staging), o);

  // remove_obligation deletes only upload.json, leaving other staged files and the directory in
  // place.
  put(staging / "materialize.bin", "x");
  remove_obligation(staging);
  EXPECT_FALSE(fs::exists(staging / "upload.json"));
  EXPECT_TRUE(fs::exists(staging / "materialize.bin"));
}

// committed_segments lists the prefix segments first, then one SegmentRef per segment of the
// record itself. The size literal comes from the fixture.
TEST(ObligationRecord, CommittedSegments) {
  auto o = *parse_obligation(slurp(kData / "upload.json"));
  auto list = committed_segments(o);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], o.prefix_segments[0]);
  EXPECT_EQ(list[1], (SegmentRef{o.segments[0].name, 8388613, o.segments[0].sha256}));
}

TEST(CheckpointRecord, GoldenRoundTrip) {
  const std::string golden = slurp(kData / "download.json");
  auto c = parse_checkpoint(golden);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->segments.size(), 2u);
  // The second segment has no sha256 yet, and the stored fault has no code.
  EXPECT_FALSE(c->segments[1].sha256);
  EXPECT_FALSE(c->last_fault->code);
  EXPECT_EQ(encode_checkpoint(*c), golden);

  // In the minimal record, bucket comes back as an empty string, and total_sha256 and last_fault
  // stay absent.
  auto minimal = parse_checkpoint(slurp(kData / "download-minimal.json"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->bucket, "");
  EXPECT_FALSE(minimal->total_sha256 || minimal->last_fault);
  EXPECT_EQ(encode_checkpoint(*minimal), slurp(kData / "download-minimal-saved.json"));
}

// Same two-way check as for upload.json: parse from text, and read download.json from disk.
TEST(CheckpointRecord, UnusableInputs) {
  const std::string golden = slurp(kData / "download.json");
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json v = *json::parse(golden);
    edit(v);
    return json::dump_pretty(v);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"trailing value", golden + "{}"},
      {"duplicate key", "{\"attempts\": 1, " + golden.substr(1)},
      {"negative generation", with([](Json& v) { v["generation"] = -1; })},
      {"fractional size", with([](Json& v) { v["segments"][0]["size"] = 12.5; })},
      {"fractional at_unix", with([](Json& v) { v["last_fault"]["at_unix"] = 1.5; })},
      {"missing offset", with([](Json& v) { v["segments"][0].erase("offset"); })},
      {"null bucket", with([](Json& v) { v["bucket"] = nullptr; })},
      {"missing layout_etag", with([](Json& v) { v.erase("layout_etag"); })},
      {"text updated_unix", with([](Json& v) { v["updated_unix"] = "1"; })},
  };
  TempDir dir(false);
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(parse_checkpoint(text));
    put(dir.path() / "download.json", text);
    EXPECT_FALSE(read_checkpoint(dir.path()));
  }
  // Null optionals and segment keys left out still parse: received defaults to 0. Version 2 is
  // accepted at this stage.
  auto nulls = parse_checkpoint(with([](Json& v) {
    v["total_sha256"] = nullptr;
    v["last_fault"] = nullptr;
    v["segments"][1].erase("received");
    v["segments"][1].erase("verified");
    v["version"] = 2;
  }));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->total_sha256 || nulls->last_fault);
  EXPECT_EQ(nulls->segments[1].received, 0u);
  EXPECT_EQ(nulls->version, 2u);  // loads; resuming refuses it
  // encode_checkpoint returns the text directly, unlike encode_obligation.
  const std::string text = encode_checkpoint(*nulls);
  EXPECT_EQ(text.find("total_sha256"), std::string::npos);
  // No null appears anywhere. Absent optionals in download.json are omitted, not written as null.
  EXPECT_EQ(text.find("null"), std::string::npos);
}

// The layout tag carries its surrounding quotes, as an HTTP ETag does. new_checkpoint strips them,
// as the layout_etag check below shows.
DownloadJob job_of(std::uint64_t generation) {
  DownloadJob job{.session_id = safe_id("sess-1")};
  job.layout_tag = "\"g4:99:" + std::string(64, 'f') + "\"";
  job.generation = generation;
  job.total_size = 5000;
  return job;
}

TEST(CheckpointRecord, SaveLoadRemoveAndHeaderOnly) {
  TempDir dir(false);
  // staging_dir appends ".staging" and the session id to the mirror directory.
  const fs::path staging = staging_dir(dir.path() / "mirror" / "c1", safe_id("sess-1"));
  EXPECT_EQ(staging, dir.path() / "mirror" / "c1" / ".staging" / "sess-1");
  // Both removals are called before anything exists, to show they do nothing on a missing
  // directory.
  remove_staged_download(staging);
  remove_session_staging(staging);

  // Although the job has generation 7, the header-only record starts at generation 0. Its 12.5
  // becomes begun_unix.
  Checkpoint header = new_checkpoint("b", "w", "c", 12.5, job_of(7));
  EXPECT_EQ(header.generation, 0u);
  EXPECT_EQ(header.layout_etag, "g4:99:" + std::string(64, 'f'));
  EXPECT_EQ(header.begun_unix, 12.5);
  ASSERT_TRUE(save_checkpoint(staging, header));
  EXPECT_EQ(testing::mode_of(staging / "download.json"), 0600);
  const std::string text = slurp(staging / "download.json");
  EXPECT_NE(text.find("\"generation\": 0"), std::string::npos);
  EXPECT_NE(text.find("\"segments\": []"), std::string::npos);
  EXPECT_EQ(read_checkpoint(staging), header);

  // remove_staged_download deletes both download.json and download.bin but keeps the directory.
  // remove_session_staging then removes the directory itself.
  put(staging / "download.bin", "data");
  remove_staged_download(staging);
  EXPECT_FALSE(fs::exists(staging / "download.json") || fs::exists(staging / "download.bin"));
  EXPECT_TRUE(fs::exists(staging));
  remove_session_staging(staging);
  EXPECT_FALSE(fs::exists(staging));
}

TEST(CheckpointResume, Rules) {
  TempDir dir(false);
  const fs::path staging = dir.path() / "s";
  const Checkpoint golden = *parse_checkpoint(slurp(kData / "download.json"));
  // The plan is rebuilt from the checkpoint's own segments and validators. The unedited pair
  // therefore agrees on everything except the data file.
  const DownloadPlan plan = replan_checkpoint(golden);
  EXPECT_EQ(plan.segments.size(), 2u);
  EXPECT_EQ(plan.segments[0].validator, golden.segments[0].validator);

  EXPECT_FALSE(checkpoint_resumable(golden, plan, staging));  // no download.bin yet
  // Ten bytes of data are enough for the received counts in the golden checkpoint.
  put(staging / "download.bin", std::string(10, 'x'));
  EXPECT_TRUE(checkpoint_resumable(golden, plan, staging));

  // Each edit breaks exactly one agreement. Examples: setting both totals to 11 still fails
  // because the segment sizes no longer add up to it, and offset 7 leaves a gap after the previous
  // segment ends at 6.
  const std::vector<std::pair<std::string, std::function<void(Checkpoint&, DownloadPlan&)>>> breaks = {
      {"version 2", [](Checkpoint& c, DownloadPlan&) { c.version = 2; }},
      {"other channel", [](Checkpoint& c, DownloadPlan&) { c.channel_id = "c2"; }},
      {"other tag", [](Checkpoint&, DownloadPlan& p) { p.layout_etag = "g5:1:x"; }},
      {"other generation", [](Checkpoint&, DownloadPlan& p) { p.generation = 5; }},
      {"received beyond size", [](Checkpoint& c, DownloadPlan&) { c.segments[1].received = 5; }},
      {"verified short", [](Checkpoint& c, DownloadPlan&) { c.segments[1].verified = true; }},
      {"gap", [](Checkpoint& c, DownloadPlan&) { c.segments[1].offset = 7; }},
      {"sizes short of total", [](Checkpoint& c, DownloadPlan& p) { c.total_size = p.total_size = 11; }},
      {"other sha", [](Checkpoint&, DownloadPlan& p) { p.segments[1].sha256 = "s"; }},
      {"other count", [](Checkpoint&, DownloadPlan& p) { p.segments.pop_back(); }},
  };
  for (const auto& [what, edit] : breaks) {
    SCOPED_TRACE(what);
    Checkpoint c = golden;
    DownloadPlan p = plan;
    edit(c, p);
    EXPECT_FALSE(checkpoint_resumable(c, p, staging));
  }
  // A different name and a missing validator do not block resuming. Matching relies on the other
  // segment fields.
  DownloadPlan renamed = plan;
  renamed.segments[0].name = "other";
  renamed.segments[0].validator.reset();
  EXPECT_TRUE(checkpoint_resumable(golden, renamed, staging));

  // A header-only record is never resumed, but hands on its bookkeeping.
  Checkpoint header = new_checkpoint("b", "w", "c", 3, job_of(7));
  header.attempts = 4;
  EXPECT_FALSE(checkpoint_resumable(header, plan, staging));
  // A fresh checkpoint starts every segment at received 0. Offsets follow the plan, so the second
  // segment starts at 6.
  Checkpoint fresh = checkpoint_for_plan(plan, 100);
  EXPECT_EQ(fresh.segments[1].offset, 6u);
  EXPECT_EQ(fresh.segments[1].received, 0u);
  EXPECT_TRUE(checkpoint_invariants_hold(fresh));
  fresh.session_id = "sess-1";
  // The session ids match, so attempts and the original begun_unix are carried over.
  carry_retry_state(fresh, header);
  EXPECT_EQ(fresh.attempts, 4u);
  EXPECT_EQ(fresh.begun_unix, 3.0);
  // A begun_unix of 0 is not carried, so the fresh checkpoint keeps the 100 it was built with.
  header.begun_unix = 0;
  Checkpoint again = checkpoint_for_plan(plan, 100);
  carry_retry_state(again, header);
  EXPECT_EQ(again.begun_unix, 100.0);
  // When the header belongs to another session, nothing is carried and attempts stays 0.
  header.session_id = "other";
  Checkpoint unrelated = checkpoint_for_plan(plan, 100);
  carry_retry_state(unrelated, header);
  EXPECT_EQ(unrelated.attempts, 0u);
}

TEST(CheckpointResume, StillOffered) {
  const Checkpoint c = *parse_checkpoint(slurp(kData / "download.json"));
  DownloadJob job = job_of(5);
  // The second segment has no sha256 in the checkpoint, so the job gets "z" for it. Passing shows
  // that an absent checkpoint hash matches any hash.
  for (const auto& s : c.segments) job.segments.push_back(SegmentRef{s.name, s.size, s.sha256.value_or("z")});
  EXPECT_TRUE(checkpoint_still_offered(c, job));

  DownloadJob moved = job_of(5);
  moved.segments = {job.segments[0]};
  EXPECT_FALSE(checkpoint_still_offered(c, moved));
  // After the second segment leaves the current layout, it is still offered through a retained
  // layout. Changing that layout's generation from 4 to 3 makes the check fail.
  moved.retained.push_back(RetainedLayout{4, {job.segments[1]}, 10, "", 0});
  EXPECT_TRUE(checkpoint_still_offered(c, moved));
  moved.retained[0].generation = 3;
  EXPECT_FALSE(checkpoint_still_offered(c, moved));

  DownloadJob changed = job;
  changed.segments[0].sha256 = std::string(64, 'q');
  EXPECT_FALSE(checkpoint_still_offered(c, changed));
  // A header-only checkpoint is never treated as still offered, even against the job it was made
  // from.
  EXPECT_FALSE(checkpoint_still_offered(new_checkpoint("b", "w", "c", 1, job), job));
}

}  // namespace
}  // namespace korvel
