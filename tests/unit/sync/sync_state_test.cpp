// .sync-state.json: what reads, what makes a file unusable, and byte-exact
// round trips in the writer's order.
#include "sync/sync_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Directory that holds the golden state file read by the round-trip test; the build supplies its
// value.
const fs::path kStateData = KORVEL_TESTDATA_DIR;

// An object entry with only etag and size set, the two fields the cases below show every entry
// must carry; every other field stays at its default, so it compares equal to a parsed entry that
// has just those two keys.
ObjectState object_of(std::string etag, std::uint64_t size) {
  ObjectState o;
  o.etag = std::move(etag);
  o.size = size;
  return o;
}

// Each text is paired with the state parse_sync_state must give, or nothing. The cases show that
// version 5 and 99 both read when all three sections are present, and that a missing uploads
// section, a null objects section, a null layout or materialized_unix, a fractional or negative
// size, an upload without mtime, a version past 32 bits, trailing text, a NUL byte and a top-level
// array are all refused. Null optional fields read as absent, and unknown keys are ignored at any
// depth.
TEST(SyncStateRead, UsableAndUnusableTexts) {
  const std::string obj = R"("objects":{"sessions/a.jsonl":{"etag":"e","size":3}})";
  struct Case {
    std::string text;
    std::optional<SyncState> expected;  // nullopt: unusable
  } cases[] = {
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"version":6,"objects":{}})", std::nullopt},
      {R"({"version":5,"objects":{},"uploads":{}})", SyncState{5, {}, {}, 0}},
      {R"({"version":5,"objects":null,"uploads":{}})", std::nullopt},
      {R"({"version":99,)" + obj + R"(,"uploads":{}})",
       SyncState{99, {{"sessions/a.jsonl", object_of("e", 3)}}, {}, 0}},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":3,"sha256":null,"facts":null,"mirror_file":null}},"uploads":{}})",
       SyncState{6, {{"k", object_of("e", 3)}}, {}, 0}},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":3,"layout":null}},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":10.5}},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":-1}},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e"}},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":3,"materialized_unix":null}},"uploads":{}})",
       std::nullopt},
      {R"({"version":6,"objects":{},"uploads":{"s":{"size":1,"etag":"e"}}})", std::nullopt},
      {R"({"version":6,"objects":{},"uploads":{"s":{"size":1,"mtime":7,"etag":"e"}}})",
       SyncState{6, {}, {{"s", UploadState{1, 7, "e", {}, {}, 0}}}, 0}},
      // A repeated entry keeps the last one; a repeated field spoils the file.
      {R"({"version":6,"objects":{"k":{"etag":"old","size":1},"k":{"etag":"new","size":2}},"uploads":{}})",
       SyncState{6, {{"k", object_of("new", 2)}}, {}, 0}},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":1,"size":2}},"uploads":{}})", std::nullopt},
      {R"({"version":6,"version":6,"objects":{},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":1,"facts":{"environment":{"cwd":"a","cwd":"b"}}}},"uploads":{}})",
       std::nullopt},
      {R"({"version":6,"objects":{"k":{"etag":"e","size":1,"note":{"x":[1]}}},"uploads":{},"note":"x"})",
       SyncState{6, {{"k", object_of("e", 1)}}, {}, 0}},
      {R"({"version":4294967296,"objects":{},"uploads":{}})", std::nullopt},
      {R"({"version":6,"objects":{},"uploads":{}} {"version":6})", std::nullopt},
      {std::string(R"({"version":6,"objects":{},"uploads":{}})") + '\0', std::nullopt},
      {R"([{"version":6,"objects":{},"uploads":{}}])", std::nullopt},
  };
  // The presence check comes first, so the expected state is only dereferenced when both sides
  // hold one; each message carries the text so a failure names its case.
  for (const Case& c : cases) {
    auto got = parse_sync_state(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

// Refusals carry a reason. For the NUL case, `{"version":6}` is 13 characters, so the NUL sits at
// offset 13.
TEST(SyncStateRead, AnUnusableTextSaysWhy) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"version":6,"version":6,"objects":{},"uploads":{}})", "duplicate key \"version\""},
      {R"({"version":6,"objects":{}})", "missing field `uploads`"},
      {R"({"version":6,"objects":{"k":{"etag":"e"}},"uploads":{}})", "missing field `size`"},
      {std::string(R"({"version":6})") + '\0', "NUL byte at offset 13"},
  };
  for (const Case& c : cases) {
    auto got = parse_sync_state(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.reason) << c.text;
  }
  // A truncated object still gets some reason; its wording is not pinned here.
  EXPECT_NE(parse_sync_state("{").error(), "");
}

// Through value_or, an absent path, a directory and a file whose upload lacks mtime all end as the
// default state rather than as a failure the caller must handle.
TEST(SyncStateRead, FilesThatCannotBeUsedReadAsEmpty) {
  testing::TempDir tmp(false);
  const SyncState empty;
  EXPECT_EQ(read_sync_state(tmp.path() / "absent.json").value_or(SyncState{}), empty);
  EXPECT_EQ(read_sync_state(tmp.path()).value_or(SyncState{}), empty);  // a directory
  put(tmp.path() / "bad.json", R"({"version":6,"objects":{},"uploads":{"s":{"size":1}}})");
  EXPECT_EQ(read_sync_state(tmp.path() / "bad.json").value_or(SyncState{}), empty);
}

// The golden file must parse, keep its non-ASCII title and fractional reclaim time, and encode
// back byte for byte, so the writer reproduces that file's key order, indentation and number
// forms.
TEST(SyncStateWrite, GoldenRoundTripAndOmissions) {
  const std::string golden = slurp(kStateData / "sync_state.golden.json");
  auto state = parse_sync_state(golden);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->objects.at("sessions/s-a.jsonl").facts->source_title, "Café ☕ notes");
  EXPECT_EQ(state->uploads.at("s-c").reclaim_due_unix, 1717233600.0);
  EXPECT_EQ(encode_sync_state(*state), golden);

  // Optional and zero fields are left out; the empty layout too.
  SyncState minimal;
  // b is inserted before a, yet the expected text lists a first: objects are written in key order,
  // with two-space indents and no trailing newline.
  minimal.version = kSyncStateVersion;
  minimal.objects["sessions/b.jsonl"] = object_of("e", 2);
  minimal.objects["sessions/a.jsonl"] = object_of("e", 1);
  const std::string text = encode_sync_state(minimal);
  EXPECT_EQ(
      text,
      "{\n  \"version\": 6,\n  \"objects\": {\n    \"sessions/a.jsonl\": {\n      \"etag\": \"e\",\n"
      "      \"size\": 1\n    },\n    \"sessions/b.jsonl\": {\n      \"etag\": \"e\",\n      \"size\": 2\n"
      "    }\n  },\n  \"uploads\": {}\n}");
  // The shortened text reads back equal, so every omitted field reads as its default.
  EXPECT_EQ(parse_sync_state(text), minimal);

  // Whatever version was read, the current one is written.
  minimal.version = 5;
  EXPECT_TRUE(encode_sync_state(minimal).starts_with("{\n  \"version\": 6,"));
  minimal.version = kSyncStateVersion;

  // Facts without an environment keep the key, as null.
  ObjectState with_facts = object_of("e", 1);
  // A default SessionFacts has no environment; it is written as an explicit null key and still
  // reads back equal.
  with_facts.facts = SessionFacts{};
  minimal.objects["sessions/a.jsonl"] = with_facts;
  EXPECT_NE(encode_sync_state(minimal).find("\"environment\": null"), std::string::npos);
  EXPECT_EQ(parse_sync_state(encode_sync_state(minimal)), minimal);
}

// object_key wraps an id as sessions/<id>.jsonl, and object_key_session inverts only that exact
// form: an empty id, a missing prefix, another extension or a leading directory all give no
// session.
TEST(SyncStateKeys, ObjectKeysAndPlainMirrorFiles) {
  EXPECT_EQ(object_key("abc"), "sessions/abc.jsonl");
  EXPECT_EQ(object_key_session("sessions/abc.jsonl"), "abc");
  for (const char* other : {"sessions/.jsonl", "abc.jsonl", "sessions/abc.json", "x/sessions/a.jsonl"})
    EXPECT_FALSE(object_key_session(other)) << other;

  ObjectState o = object_of("e", 1);
  // recorded_mirror_file refuses any name that is not a single plain file name: empty, dot names,
  // parent steps, subdirectories and absolute paths.
  for (const char* bad : {"", ".", "..", "../x.jsonl", "a/b.jsonl", "/etc/passwd"}) {
    o.mirror_file = bad;
    EXPECT_FALSE(recorded_mirror_file(o)) << bad;
  }
  // A name in the mirror's own naming form comes back unchanged.
  o.mirror_file = "20250601T095900Z__claude-code__x.jsonl";
  EXPECT_EQ(recorded_mirror_file(o), o.mirror_file);
}

}  // namespace
}  // namespace korvel
