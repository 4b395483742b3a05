/*
 * Tests how channel mirror manifests become session entries. parse_session_entry reads one object
 * with fallbacks and defaults, and collect_session_entries keeps the readable elements of an array
 * in order. path_inside and mirrored_session_entries keep only entries whose path lies in the
 * channel directory. parse_channel_manifest and read_channel_manifest read the text of
 * channel.json. The manifest reader is held to the strict json::parse: strictly_read builds what
 * it should give, and text the strict parser refuses must read as no sessions and a null manifest.
 */
#include "facts/channel_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_home.hpp"

namespace korvel {
namespace {

std::optional<ChannelSessionEntry> entry(std::string_view text) {
  // Parses with Json::parse rather than the strict json::parse, so these tests cover the entry
  // reader alone.
  return parse_session_entry(Json::parse(text));
}

TEST(ChannelEntries, StartTimeAloneReadsWithDefaults) {
  // With only started_at given, last_activity_at takes the same time and every other field keeps
  // its default.
  auto e = entry(R"({"started_at":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ChannelSessionEntry{.started_at = "2026-01-02T03:04:05Z",
                                     .last_activity_at = "2026-01-02T03:04:05Z"}));
}

TEST(ChannelEntries, StartTimeFallsBackToCreatedAt) {
  // An empty or null started_at falls back to created_at. An empty last_activity_at ends up with
  // the resolved start, T1 here. An entry with no non-empty time at all is refused.
  EXPECT_EQ(entry(R"({"created_at":"T1","started_at":""})")->started_at, "T1");
  EXPECT_EQ(entry(R"({"created_at":"T1","started_at":"T0"})")->started_at, "T0");
  EXPECT_EQ(entry(R"({"created_at":"T1","started_at":null,"last_activity_at":""})")->last_activity_at, "T1");
  EXPECT_FALSE(entry(R"({"path":"/x","last_activity_at":"T"})"));
  EXPECT_FALSE(entry(R"({"started_at":"","created_at":""})"));
}

TEST(ChannelEntries, FieldFallbacks) {
  struct Case {
    const char* text;
    std::function<bool(const ChannelSessionEntry&)> check;
  } cases[] = {
      {R"("size_bytes":-5)", [](auto& e) { return e.size_bytes == 0; }},
      {R"("size_bytes":1.5)", [](auto& e) { return e.size_bytes == 0; }},
      {R"("size_bytes":"12")", [](auto& e) { return e.size_bytes == 0; }},
      {R"("size_bytes":1e3)", [](auto& e) { return e.size_bytes == 0; }},
      {R"("record_count":18446744073709551615)", [](auto& e) { return e.record_count == UINT64_MAX; }},
      {R"("source_title":"")", [](auto& e) { return !e.source_title; }},
      {R"("source_title":"Fix it")", [](auto& e) { return e.source_title == "Fix it"; }},
      {R"("left_at":null)", [](auto& e) { return !e.left_at; }},
      {R"("path":5)", [](auto& e) { return !e.path; }},
      {R"("client":5,"vendor_session_id":"")",
       [](auto& e) { return e.client.empty() && e.vendor_session_id.empty(); }},
      {R"("environment":{"cwd":"/r","git_branch":null,"extra":1})",
       [](auto& e) { return e.environment && e.environment->cwd == "/r" && !e.environment->git_branch; }},
      {R"("environment":{"cwd":5})", [](auto& e) { return !e.environment; }},
      {R"("environment":null)", [](auto& e) { return !e.environment; }},
      {R"("environment":"x")", [](auto& e) { return !e.environment; }},
      {R"("environment":{})", [](auto& e) { return e.environment == Environment{}; }},
  };
  for (const Case& c : cases) {
    // Each case sits beside started_at "S", so the entry always reads and only the field under
    // test varies. A negative, fractional, string or exponent-form size_bytes becomes 0, and the
    // largest uint64 survives. Empty strings and wrong types leave optional fields unset.
    auto e = entry(std::string(R"({"started_at":"S",)") + c.text + "}");
    ASSERT_TRUE(e) << c.text;
    EXPECT_TRUE(c.check(*e)) << c.text;
  }
}

TEST(ChannelEntries, CollectDropsWhatDoesNotReadAndKeepsOrder) {
  // Strings, numbers, null, arrays and objects without a start time are dropped. The three
  // readable entries keep their array order, and an empty array or a non-array value gives
  // nothing.
  auto got = collect_session_entries(Json::parse(
      R"(["x", {"started_at":"A"}, 5, null, {"nope":1}, {"created_at":"B"}, [], {"started_at":"C"}])"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].started_at, "A");
  EXPECT_EQ(got[1].started_at, "B");
  EXPECT_EQ(got[2].started_at, "C");
  EXPECT_TRUE(collect_session_entries(Json::array()).empty());
  EXPECT_TRUE(collect_session_entries(Json::object()).empty());
}

TEST(ChannelEntries, PathInside) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/h/mirror/c1/s.jsonl", "/h/mirror/c1", true},
      {"/h/mirror/c1/sub/s.jsonl", "/h/mirror/c1/", true},
      {"/h/mirror/c1/./s.jsonl", "/h/mirror/c1", true},
      {"/h/mirror/c1", "/h/mirror/c1", false},
      {"/h/mirror/c1/", "/h/mirror/c1", false},
      {"/h/mirror/c10/s.jsonl", "/h/mirror/c1", false},
      {"/h/mirror/c1/../c2/s.jsonl", "/h/mirror/c1", false},
      {"/h/mirror/c1/../../etc/passwd", "/h/mirror/c1", false},
      {"/etc/passwd", "/h/mirror/c1", false},
      {"s.jsonl", "/h/mirror/c1", false},
      {"home/mirror/c1/s.jsonl", "home/mirror/c1", true},
      {"/h/mirror/c1//s.jsonl", "/h/mirror/c1", true},
      {"/h/mirror/c1/sub/", "/h/mirror/c1", true},
      {"/h/mirror/c1/..", "/h/mirror/c1", false},
      {"/h/mirror/c1/.", "/h/mirror/c1", false},
      {"/h/mirror/./c1/s.jsonl", "/h/mirror/c1", true},
      {"/h/mirror/c1/s.jsonl", "/h/mirror/./c1", true},
  };
  // The path must lie strictly below dir once "." and ".." are resolved. Dir itself, dir with a
  // trailing slash, "dir/." and "dir/.." are all outside. A sibling that shares the prefix, such
  // as c10 beside c1, is outside too. A relative path can match a relative dir but not an absolute
  // one.
  for (const Case& c : cases) EXPECT_EQ(path_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(ChannelEntries, MirroredEntriesDropPathsOutsideTheChannel) {
  Json manifest = Json::parse(R"({"sessions":[
    {"started_at":"A","path":"/h/mirror/c1/a.jsonl"},
    {"started_at":"B","path":"/h/mirror/c2/b.jsonl"},
    {"started_at":"C"},
    {"started_at":"D","path":"/h/mirror/c1/../../x"}]})");
  // B (another channel) and D (escaping through "..") are dropped. C has no path and is kept, so
  // the check applies only to entries that carry a path.
  auto got = mirrored_session_entries(manifest, "/h/mirror/c1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].started_at, "A");
  EXPECT_EQ(got[1].started_at, "C");
  // A sessions value that is not an array, or a null manifest, gives no entries.
  EXPECT_TRUE(mirrored_session_entries(Json::parse(R"({"sessions":{}})"), "/h").empty());
  EXPECT_TRUE(mirrored_session_entries(Json(nullptr), "/h").empty());
}

// What json::parse makes of a manifest text, as parse_channel_manifest
// gives it: the reader of channel.json takes what the strict reader takes.
ChannelManifest strictly_read(std::string_view text) {
  // Refused text gives an empty ChannelManifest. Otherwise sessions come from the "sessions"
  // member of an object. The whole value, minus "sessions", becomes manifest, so a non-object
  // value such as 5 stays whole.
  auto value = json::parse(text);
  if (!value) return {};
  ChannelManifest want;
  if (value->is_object()) want.sessions = collect_session_entries(value->value("sessions", Json()));
  want.manifest = std::move(*value);
  if (want.manifest.is_object()) want.manifest.erase("sessions");
  return want;
}

void expect_strict_read(std::string_view text) {
  const ChannelManifest read = parse_channel_manifest(text);
  const ChannelManifest want = strictly_read(text);
  EXPECT_EQ(read.sessions, want.sessions) << text;
  EXPECT_EQ(read.manifest, want.manifest) << text;
}

TEST(ChannelEntries, ManifestTextReadsLikeTheStrictReader) {
  // The texts mix readable and unreadable entries, sessions nested inside other members, sessions
  // as an object, and no sessions at all.
  const char* texts[] = {
      R"({"sessions":[{"started_at":"A","path":"/p","size_bytes":3},"x",{"created_at":"B"},[1,{"started_at":"C"}]]})",
      R"({"other":[{"started_at":"X"}],"sessions":[{"started_at":"A","nested":{"sessions":[1]},"tags":[[]]}]})",
      R"({"sessions":[{"started_at":"A","environment":{"cwd":"/r","git_branch":null}}],"channel":{"name":"n"}})",
      R"({"sessions":{"x":{"started_at":"B"}}})",
      R"({"sessions":[]})",
      R"({"channel":{"name":"n"}})",
  };
  for (const char* text : texts) {
    expect_strict_read(text);
    // An object text always leaves an object manifest, whatever its sessions hold.
    EXPECT_TRUE(parse_channel_manifest(text).manifest.is_object()) << text;
  }
  // JSON, but no object: no sessions.
  for (const char* text : {"5", "[{\"started_at\":\"A\"}]", "null"}) {
    // Valid JSON that is not an object still reads like the strict reader, but it yields no
    // sessions.
    expect_strict_read(text);
    EXPECT_TRUE(parse_channel_manifest(text).sessions.empty()) << text;
  }
  // Every member in turn with every kind of value.
  const char* keys[] = {"vendor_session_id", "client",       "owner_user_id", "started_at", "created_at",
                        "last_activity_at",  "path",         "source_title",  "left_at",    "environment",
                        "size_bytes",        "record_count", "unknown"};
  const char* values[] = {R"("")",
                          R"("T")",
                          "null",
                          "true",
                          "-1",
                          "7",
                          "18446744073709551615",
                          "1.5",
                          "1e2",
                          "[]",
                          R"(["x",{"a":1}])",
                          "{}",
                          R"({"cwd":"/r","git_branch":null})",
                          R"({"cwd":5})",
                          R"({"x":[1],"worktree_path":"/w","y":{"cwd":1}})"};
  // 13 keys times 15 values gives 195 one-member entries. Each sits beside created_at "C", so
  // every value kind reaches every field reader.
  for (const char* key : keys)
    for (const char* value : values)
      expect_strict_read(std::string(R"({"sessions":[{"created_at":"C",")") + key + "\":" + value + "}]}");
}

TEST(ChannelEntries, ManifestTheStrictReaderRefusesReadsAsNone) {
  const std::string texts[] = {
      "",
      "{\"sessions\":[{\"started_at\":\"A\"}]",
      // A key given twice, at every level.
      R"({"sessions":[{"started_at":"A"}],"sessions":[{"started_at":"B"}]})",
      R"({"workspace":{"id":"W"},"workspace":{"id":"V"},"sessions":[]})",
      R"({"workspace":{"id":"W","id":"V"}})",
      R"({"sessions":[{"started_at":"A","path":"/p","path":null}]})",
      R"({"sessions":[{"started_at":"A","environment":{"cwd":"/a","cwd":"/b"}}]})",
      R"({"sessions":[{"started_at":"A","x":{"k":1,"k":2}}]})",
      // What the library alone would take.
      std::string(R"({"workspace":{"id":"W"}})") + '\0' + "trailing",
      std::string(600, '[') + std::string(600, ']'),
      "{\"sessions\":[{\"started_at\":\"A\xff\"}]}",
      "{\"sessions\":[]} x",
  };
  // Each text is first confirmed as refused by json::parse. The manifest reader must then give no
  // sessions and a null manifest, not a partial reading.
  for (const std::string& text : texts) {
    EXPECT_FALSE(json::parse(text)) << text;
    const ChannelManifest read = parse_channel_manifest(text);
    EXPECT_TRUE(read.sessions.empty()) << text;
    EXPECT_TRUE(read.manifest.is_null()) << text;
  }
  // The same keys in different objects are no repeat.
  const ChannelManifest read = parse_channel_manifest(
      R"({"workspace":{"id":"W"},"channel":{"id":"C"},"sessions":[{"started_at":"A"},{"started_at":"B"}]})");
  // Repeats count per object: "id" in two objects and "started_at" in two entries are allowed.
  EXPECT_EQ(read.sessions.size(), 2u);
  EXPECT_EQ(read.manifest["workspace"]["id"], "W");
}

TEST(ChannelEntries, ReadChannelManifestOfADirectory) {
  testing::TempDir tmp(false);
  const std::filesystem::path dir = tmp.path() / "mirror";
  EXPECT_TRUE(read_channel_manifest(dir).manifest.is_null());  // no directory
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(read_channel_manifest(dir).manifest.is_null());  // no file
  std::ofstream(dir / "channel.json") << R"({"workspace":{"id":"W"},"sessions":[{"started_at":"A"}]})";
  ChannelManifest read = read_channel_manifest(dir);
  EXPECT_EQ(read.manifest["workspace"]["id"], "W");
  EXPECT_EQ(read.sessions.size(), 1u);
  // The file is read again on each call. After it is rewritten with a repeated key, the manifest
  // comes back null even though an earlier read succeeded.
  std::ofstream(dir / "channel.json") << R"({"workspace":{"id":"W"},"workspace":{"id":"V"}})";
  EXPECT_TRUE(read_channel_manifest(dir).manifest.is_null());
}

}  // namespace
}  // namespace korvel
