/*
 * Unit tests for the doorway registry. They cover turning client labels into slugs, writing
 * registration and image records as one compact JSON line each, and reading those records back
 * with defaults for optional keys. They also cover the registration handle's lifecycle, marking an
 * image as transitioning, sweeping away records of processes that are gone, and listing record
 * files. Each test that touches state creates a TempDir before calling any registry path helper,
 * such as registration_path or doorways_dir.
 */
#include "doorway/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::TempDir;

// The start text used by requests and table rows by default; the sweep compares it with a row's
// start text to tell a live doorway from a reused pid.
const std::string kStart = "Sun Dec 13 03:30:15 2026";

// Registration and image files are named after the caller's pid, so tests locate their own records
// through this.
std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

// A process-table row for user "alice"; the fourth field (a numeric start) is left empty, so only
// the start text identifies the process.
ProcessEntry table_row(std::uint32_t pid, std::string lstart, std::string command) {
  return ProcessEntry{pid, "alice", std::move(lstart), std::nullopt, std::move(command)};
}

// A request for executable "/opt/korvel", build "b1"; passing an empty start text gives the case
// that registration refuses.
RegistrationRequest doorway_request(std::string started = kStart) {
  return RegistrationRequest{"/opt/korvel", std::move(started), "b1", std::nullopt, std::nullopt, 0};
}

// The cases show the rules: empty, blank or all-non-ASCII input gives "unknown", letters are
// lowercased, tabs are dropped, and surrounding whitespace is trimmed. Inner spaces become one
// hyphen, even where a dropped non-ASCII byte sits next to one ("caf\xc3\xa9 x" becomes "caf-x").
// '-', '.' and '_' are kept, and output is capped at 40 characters (100 'Q' become 40 'q').
TEST(DoorwayRegistry, LabelSlugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"   ", "unknown"},
      {"\xc3\xa9\xc3\xa8", "unknown"},
      {"!?", "unknown"},
      {"Claude Code", "claude-code"},
      {"Codex", "codex"},
      {"a\tb", "ab"},
      {"  Other Client \n", "other-client"},
      {std::string(100, 'Q'), std::string(40, 'q')},
      {"abc-1.2_x", "abc-1.2_x"},
      {"caf\xc3\xa9 x", "caf-x"},
  };
  // The input label is streamed on failure so the failing case can be identified.
  for (const auto& [label, slug] : cases) EXPECT_EQ(doorway_label_slug(label), slug) << label;
}

// Exact text equality pins the key order, the absence of spaces and newlines, doubles printed with
// a fractional part ("1.5", "4.0"), and empty optional image fields written as null rather than
// left out.
TEST(DoorwayRegistry, RecordsAreOneCompactLineInDeclaredOrder) {
  // Aggregate order follows the JSON key order: pid, started, build_id, label, version,
  // executable, registered_unix, refresh_count, refreshed_from, refresh, client_wording.
  Registration r{7,           kStart, "b1", "codex", "0.9.4",
                 "/x/korvel", 1.5,    2,    "b0",    RefreshInfo{"deferred", "why", 3, 2.5},
                 "w"};
  EXPECT_EQ(
      encode_registration(r),
      R"({"pid":7,"started":"Sun Dec 13 03:30:15 2026","build_id":"b1","label":"codex","version":"0.9.4",)"
      R"("executable":"/x/korvel","registered_unix":1.5,"refresh_count":2,"refreshed_from":"b0",)"
      R"("refresh":{"state":"deferred","reason":"why","attempts":3,"at":2.5},"client_wording":"w"})");
  // Field order: pid, started, home, build_id, version, previous_build, refresh_count, state,
  // target_build, at.
  ImageRecord i{7, kStart, "/h", "b1", "0.9.4", std::nullopt, 0, "running", std::nullopt, 4.0};
  EXPECT_EQ(encode_image_record(i),
            R"({"pid":7,"started":"Sun Dec 13 03:30:15 2026","home":"/h","build_id":"b1","version":"0.9.4",)"
            R"("previous_build":null,"refresh_count":0,"state":"running","target_build":null,"at":4.0})");
}

TEST(DoorwayRegistry, ReadersDefaultTheOptionalKeysAndRequireTheRest) {
  TempDir dir;
  const auto p = dir.path() / "r.json";
  // The unknown key "extra" is ignored; refresh_count, refreshed_from, refresh and client_wording
  // are absent and must default.
  testing::put(p, R"({"pid":7,"started":"s","build_id":"b","label":"l","version":"v","executable":"e",)"
                  R"("registered_unix":1,"extra":true})");
  auto r = read_registration(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->refresh_count, 0u);
  EXPECT_FALSE(r->refreshed_from || r->refresh || r->client_wording);
  // A refresh object without "attempts" is accepted and defaults the count to 0.
  testing::put(p, R"({"pid":7,"started":"s","build_id":"b","label":"l","version":"v","executable":"e",)"
                  R"("registered_unix":1,"refresh":{"state":"s","reason":"r","at":1}})");
  ASSERT_TRUE(read_registration(p).has_value());
  EXPECT_EQ(read_registration(p)->refresh->attempts, 0u);
  // Each of these is rejected: an empty file, a missing registered_unix, a negative pid, a refresh
  // object missing "reason", and a top level that is not an object.
  for (
      const std::string bad :
      {"", R"({"pid":7,"started":"s","build_id":"b","label":"l","version":"v","executable":"e")",
       R"({"pid":-1,"started":"s","build_id":"b","label":"l","version":"v","executable":"e","registered_unix":1})",
       R"({"pid":7,"started":"s","build_id":"b","label":"l","version":"v","executable":"e","registered_unix":1,)"
       R"("refresh":{"state":"s","at":1}})",
       "[1]"}) {
    testing::put(p, bad);
    EXPECT_FALSE(read_registration(p).has_value()) << bad;
  }
  // An image record reads without refresh_count, previous_build or target_build; the next write
  // drops "state", which makes it unreadable.
  testing::put(p, R"({"pid":7,"started":"s","home":"h","build_id":"b","version":"v","state":"x","at":0})");
  auto i = read_image_record(p);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->refresh_count, 0u);
  EXPECT_FALSE(i->previous_build || i->target_build);
  testing::put(p, R"({"pid":7,"started":"s","home":"h","build_id":"b","version":"v","at":0})");
  EXPECT_FALSE(read_image_record(p).has_value());
}

// Registration writes at registration_path of this pid with mode 0600 and stores the slugged label
// on a single line. Client wording is stamped only once, and unregistering deletes the file.
TEST(DoorwayRegistry, RegistersPrivatelyAndTheHandleRemovesTheFile) {
  TempDir dir;
  auto handle = register_doorway_anew(std::string("Claude Code"), doorway_request());
  ASSERT_TRUE(handle.has_value());
  const auto path = registration_path(self());
  EXPECT_EQ(handle->path(), path);
  EXPECT_EQ(testing::mode_of(path), 0600);
  auto on_disk = read_registration(path);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->label, "claude-code");
  EXPECT_EQ(on_disk->client_wording, std::nullopt);
  EXPECT_EQ(testing::slurp(path).find('\n'), std::string::npos);

  stamp_client_wording(*handle);
  EXPECT_EQ(read_registration(path)->client_wording, std::string(CLIENT_WORDING_ID));
  // Already stamped: nothing is written, so a change on disk stays.
  testing::put(path, "kept");
  stamp_client_wording(*handle);
  EXPECT_EQ(testing::slurp(path), "kept");

  unregister_doorway(handle);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// No registration happens without a start text, or while the reset marker exists. While the marker
// is present, an existing handle's adopt_client_label and stamp_client_wording also write nothing.
TEST(DoorwayRegistry, NoRegistrationWithoutAStartTextOrDuringAReset) {
  TempDir dir;
  EXPECT_FALSE(register_doorway_anew(std::nullopt, doorway_request("")).has_value());
  auto handle = register_doorway_anew(std::nullopt, doorway_request());
  ASSERT_TRUE(handle.has_value());
  // A missing client label registers as "unknown".
  EXPECT_EQ(handle->record().label, "unknown");
  testing::put(reset_marker_path(), "{}");
  EXPECT_FALSE(register_doorway_anew(std::nullopt, doorway_request()).has_value());
  adopt_client_label(*handle, "Codex");
  stamp_client_wording(*handle);
  EXPECT_EQ(read_registration(handle->path())->label, "unknown");
  EXPECT_EQ(read_registration(handle->path())->client_wording, std::nullopt);
  std::filesystem::remove(reset_marker_path());
  // With the marker removed, a registration bound to LifecycleClaim{"other", 0} still fails.
  EXPECT_FALSE(
      register_doorway_bound(std::nullopt, doorway_request(), LifecycleClaim{"other", 0}).has_value());
}

// A label is adopted only while the current one is "unknown". A name that slugs to "unknown"
// ("!!") changes nothing and leaves the label adoptable, so the first real name ("Claude Code")
// wins and later ones are ignored.
TEST(DoorwayRegistry, OnlyAnUnknownLabelTakesTheClientsName) {
  TempDir dir;
  auto handle = register_doorway_anew(std::nullopt, doorway_request());
  ASSERT_TRUE(handle.has_value());
  adopt_client_label(*handle, "!!");
  EXPECT_EQ(read_registration(handle->path())->label, "unknown");
  adopt_client_label(*handle, "Claude Code");
  adopt_client_label(*handle, "Other Client");
  EXPECT_EQ(read_registration(handle->path())->label, "claude-code");
}

// own_image_record sets home to the weakly canonical home directory.
TEST(DoorwayRegistry, MarksItsOwnImageTransitioning) {
  TempDir dir;
  ImageRecord own = own_image_record(kStart, "b1", std::nullopt, 0);
  EXPECT_EQ(own.home, std::filesystem::weakly_canonical(dir.home()).string());
  // What is on disk belongs to an earlier process with our pid.
  ImageRecord earlier = own;
  earlier.started = "Thu Dec 3 09:00:01 2026";
  ASSERT_TRUE(write_image_record(earlier).has_value());
  // The on-disk record has our pid but another start text, so it is not treated as ours. The
  // returned base is our own running record, and the file is overwritten with ours in state
  // "transitioning" targeting "b2".
  auto base = mark_image_transitioning(own, "b2");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->started, kStart);
  EXPECT_EQ(base->state, "running");
  auto marked = read_image_record(image_record_path(self()));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->started, kStart);
  EXPECT_EQ(marked->state, "transitioning");
  EXPECT_EQ(marked->target_build, "b2");
  EXPECT_EQ(testing::mode_of(image_record_path(self())), 0600);
  // The same pid-named file is replaced, so exactly one image record exists.
  ASSERT_EQ(read_image_records().size(), 1u);
}

// A home holding the records of doorways 100 (live), 200 (gone) and 300
// (pid reused), a truncated record, one of a live non-doorway, and staging.
struct SweepHome {
  TempDir dir;
  RegistryDirs dirs{doorways_dir(), images_dir(), lifecycle_staging_dir()};
  // Pid 100 matches kStart and runs korvel, so it is live. Pid 300 has a different start text, so
  // its pid was reused. Pid 400 runs "vim", so it is no doorway. Pid 4242 is live and only keeps
  // its staging directory. Pid 200 has no row.
  std::vector<ProcessEntry> rows{table_row(100, kStart, "/x/korvel mcp"),
                                 table_row(300, "Mon Dec 7 01:00:00 2026", "korvel mcp"),
                                 table_row(400, kStart, "vim"), table_row(4242, kStart, "sleep 9")};
  // Writes a registration and an image for pids 100–400, plus a truncated 500.json, a non-JSON
  // "notes" file, and staging directories named pid-suffix, including the malformed "x-1" and
  // "-1".
  SweepHome() {
    for (std::uint32_t pid : {100u, 200u, 300u, 400u}) {
      Registration r{pid, kStart, "b", "l", "v", "e", 0, 0, std::nullopt, std::nullopt, std::nullopt};
      testing::put(dirs.doorways / (std::to_string(pid) + ".json"), encode_registration(r));
      ImageRecord i{pid, kStart, "h", "b", "v", std::nullopt, 0, "running", std::nullopt, 0};
      testing::put(dirs.images / (std::to_string(pid) + ".json"), encode_image_record(i));
    }
    testing::put(dirs.doorways / "500.json", R"({"pid":500,"sta)");
    testing::put(dirs.doorways / "notes", "kept: not a json name");
    for (std::string name : {"4242-1", "4243-1", "x-1", "-1"})
      std::filesystem::create_directories(dirs.staging / name / "inner");
  }
  // Sorted, so listings compare independently of directory iteration order.
  std::vector<std::string> left(const std::filesystem::path& where) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(where))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One table read serves all three directories. Records for pids 200, 300, 400 and the truncated
// 500 go, while 100.json and "notes" stay. In staging only "4242-1" stays: pid 4243 is absent and
// "x-1" and "-1" name no pid.
TEST(DoorwayRegistry, SweepRemovesOnlyWhatIsProvedGone) {
  SweepHome home;
  int reads = 0;
  sweep_registry(home.dirs, [&] {
    ++reads;
    return std::optional(home.rows);
  });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(home.left(home.dirs.doorways), (std::vector<std::string>{"100.json", "notes"}));
  EXPECT_EQ(home.left(home.dirs.images), (std::vector<std::string>{"100.json"}));
  EXPECT_EQ(home.left(home.dirs.staging), (std::vector<std::string>{"4242-1"}));
}

TEST(DoorwayRegistry, SweepWithoutATableRemovesNothing) {
  SweepHome home;
  // Without a process table nothing is provably gone: 6 doorway entries (pids 100–500 and notes),
  // 4 images and 4 staging directories remain.
  sweep_registry(home.dirs, [] { return std::optional<std::vector<ProcessEntry>>(); });
  EXPECT_EQ(home.left(home.dirs.doorways).size(), 6u);
  EXPECT_EQ(home.left(home.dirs.images).size(), 4u);
  EXPECT_EQ(home.left(home.dirs.staging).size(), 4u);
}

// With nothing to check, the table reader must never be called.
TEST(DoorwayRegistry, SweepOfAnEmptyRegistryReadsNoTable) {
  TempDir dir;
  sweep_registry({doorways_dir(), images_dir(), lifecycle_staging_dir()},
                 []() -> std::optional<std::vector<ProcessEntry>> {
                   ADD_FAILURE() << "the table was read";
                   return std::nullopt;
                 });
}

// json_files_in keeps only "1.json". It skips the bare ".json", both ".tmp" names and the
// extensionless "3". list_subdirs counts both "sub" and the symlink to it, and a missing directory
// yields an empty list rather than an error.
TEST(DoorwayRegistry, Listings) {
  TempDir dir;
  const auto d = dir.path() / "d";
  for (std::string name : {"1.json", ".json", "2.json.tmp", ".2.json.9.1.tmp", "3"})
    testing::put(d / name, "x");
  std::filesystem::create_directories(d / "sub");
  std::filesystem::create_directory_symlink(d / "sub", d / "link");
  auto files = json_files_in(d);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "1.json");
  EXPECT_EQ(list_subdirs(d).size(), 2u);
  EXPECT_TRUE(json_files_in(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace korvel
