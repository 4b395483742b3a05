/*
 * Tests segment naming, the lenient readers of store-layout replies and the strict reader and
 * pretty writer of locally committed layouts. The reply readers (parse_segment, read_store_layout,
 * parse_store_layout) take a field only when it has the expected JSON type and otherwise read it
 * as zero, refusing a reply only for a missing segments array or a malformed segment.
 * parse_committed_layout instead refuses any field of the wrong type. The helpers build segment
 * objects with a 64-character digest, and parse turns text into JSON, recording a failure as a
 * non-fatal expectation.
 */
#include "store/layout.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace korvel {
namespace {

// Builds an ordered object whose keys come out in insertion order (generation, then segments),
// which the exact pretty-printed text at the end of StrictRecords depends on.
OrderedJson layout_value(const CommittedLayout& layout) {
  OrderedJson v = OrderedJson::object();
  v["generation"] = layout.generation;
  v["segments"] = segment_refs_value(layout.segments);
  return v;
}

// Sixty-four characters, the length of a hex SHA-256, so segments built with it pass the
// digest-length check.
const std::string D(64, 'a');

// Returns null JSON when the text does not parse, so one bad input fails its expectation and the
// test goes on.
Json parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

Json seg(const std::string& name, const Json& size, const std::string& sha = D) {
  return Json{{"name", name}, {"size", size}, {"sha256", sha}};
}

TEST(SegmentNames, Shape) {
  // Generation and segment numbers are zero-padded to eight digits, and a wider number such as
  // 123456789 is written in full.
  EXPECT_EQ(segment_name("abc", 3, 12), "abc.g00000003.s00000012");
  EXPECT_EQ(segment_name("abc", 123456789, 5), "abc.g123456789.s00000005");
  EXPECT_EQ(segment_object_key("abc.g00000003.s00000012"), "sessions/abc.g00000003.s00000012");
  // The tag's generation is not padded, unlike in segment names.
  EXPECT_EQ(layout_tag(7, 42, D), "g7:42:" + D);

  // The base may contain dots, and each number needs at least eight digits but may have more, as
  // the ten-digit s1234567890 shows.
  for (const char* good : {"abc.g00000003.s00000012", "a.b.g00000001.s00000001", "x.g123456789.s1234567890"})
    EXPECT_TRUE(is_segment_name(good)) << good;
  // Refused: too few digits, an empty base, a base of "." or one with a path separator or "..",
  // and a non-digit in a number.
  for (const char* bad : {"", "abc", "abc.g0000003.s00000012", "abc.g00000003.s0000012",
                          ".g00000001.s00000001", "../x.g00000001.s00000001", "a/b.g00000001.s00000001",
                          "..g00000001.s00000001", "abc.g0000000x.s00000001"})
    EXPECT_FALSE(is_segment_name(bad)) << bad;
}

// Size is taken only from an unsigned integer: a missing, negative, fractional or string size
// reads as 0 and the segment is still accepted. The digest must be exactly 64 characters, but
// which characters is not checked.
TEST(ReplySegments, LenientReading) {
  const std::string name = "s.g00000001.s00000001";
  struct Case {
    Json element;
    bool ok;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {seg(name, 12), true, 12},
      {Json{{"name", name}, {"sha256", D}}, true, 0},
      {seg(name, -1), true, 0},
      {seg(name, 12.0), true, 0},
      {seg(name, "12"), true, 0},
      {seg(name, 5, std::string(64, 'Z')), true, 5},  // digits are not checked here
      {seg(name, 5, std::string(63, 'a')), false, 0},
      {seg(name, 5, std::string(65, 'a')), false, 0},
      {seg("", 5), false, 0},
      {Json("a string"), false, 0},
      {seg("../../etc/passwd", 5), false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.element.dump());
    auto s = parse_segment(k.element);
    ASSERT_EQ(s.has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(s->size, k.size);
    } else {
      EXPECT_EQ(s.error().kind, ErrorKind::Api);
      EXPECT_EQ(s.error().text(), "a malformed layout segment");
    }
  }
}

// The unknown "extra" field is ignored, and every known field is copied across.
TEST(ReplyLayouts, StoreLayout) {
  auto full = read_store_layout(
      parse(R"({"generation":4,"segments":[{"name":"s.g00000004.s00000001","size":3,
      "sha256":")" +
            D + R"("}],"total_size":3,"total_sha256":"t","layout_sha256":"l","first_committed_unix":17,
      "committed_us":99,"extra":[1]})"),
      "s");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_id, "s");
  EXPECT_EQ(full->generation, 4u);
  ASSERT_EQ(full->segments.size(), 1u);
  EXPECT_EQ(full->total_size, 3u);
  EXPECT_EQ(full->total_sha256, "t");
  EXPECT_EQ(full->layout_sha256, "l");
  EXPECT_EQ(full->first_committed_unix, 17.0);
  EXPECT_EQ(full->committed_us, 99u);

  // An empty segments array is accepted, absent totals read as 0, and a non-numeric
  // first_committed_unix reads as 0.
  auto empty = read_store_layout(parse(R"({"generation":4,"segments":[],"first_committed_unix":"x"})"), "s");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->generation, 4u);
  EXPECT_TRUE(empty->segments.empty());
  EXPECT_EQ(empty->total_size, 0u);
  EXPECT_EQ(empty->first_committed_unix, 0.0);
  // A generation written as 4.0 reads as 0, not 4, because only an integer counts.
  EXPECT_EQ(read_store_layout(parse(R"({"generation":4.0,"segments":[]})"), "s")->generation, 0u);

  // A missing, null or non-array segments field, or a reply that is not an object, all give the
  // same error.
  for (const char* refused :
       {R"({"generation":4})", "{}", R"({"segments":null})", R"({"segments":{}})", "[]"}) {
    auto r = read_store_layout(parse(refused), "s");
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "a layout without segments");
  }
  // A bad segment makes the whole layout fail with the segment's own message.
  auto bad = read_store_layout(parse(R"({"segments":[{"name":"","sha256":")" + D + R"("}]})"), "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "a malformed layout segment");
}

// A list of retained layouts also reads superseded_unix, and one bad element (the bare 3) fails
// the whole list.
TEST(ReplyLayouts, Retained) {
  auto list =
      parse_store_layout(parse(R"([{"generation":2,"segments":[],"total_size":0,"superseded_unix":5.5}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].generation, 2u);
  EXPECT_EQ((*list)[0].superseded_unix, 5.5);
  auto refused = parse_store_layout(parse(R"([{"generation":2,"segments":[]}, 3])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a layout without segments");
}

TEST(LocalLayouts, StrictRecords) {
  // An empty object is the empty layout, and the compact form [generation, [[name, size, sha256]]]
  // is also read.
  auto empty = parse_committed_layout(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto listed = parse_committed_layout(parse(R"([3, [["n", 1, "h"]]])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->generation, 3u);
  EXPECT_EQ(listed->segments, (std::vector<SegmentRef>{{"n", 1, "h"}}));

  // Each of these is refused: a missing digest, a negative size, a fractional generation, a
  // numeric name, segments as an object, and a bare number.
  for (const char* bad : {R"({"segments":[{"name":"n","size":1}]})",
                          R"({"segments":[{"name":"n","size":-1,"sha256":"h"}]})", R"({"generation":1.5})",
                          R"({"segments":[{"name":1,"size":1,"sha256":"h"}]})", R"({"segments":{}})", "3"})
    EXPECT_FALSE(parse_committed_layout(parse(bad))) << bad;
  EXPECT_EQ(parse_segment_ref(parse(R"({"size":1,"sha256":"h"})")).error(), "missing field `name`");
  // The strict reader refuses a key given twice.
  EXPECT_FALSE(json::parse(R"({"generation":1,"generation":2})"));

  // The expected text pins two-space indentation and the key order name, size, sha256. The empty
  // layout writes generation 0 and an empty array.
  CommittedLayout layout{7, {{"a.g00000007.s00000001", 10, D}}};
  OrderedJson wrapper = OrderedJson::object();
  wrapper["layout"] = layout_value(layout);
  wrapper["empty"] = layout_value(CommittedLayout{});
  EXPECT_EQ(json::dump_pretty(wrapper),
            "{\n  \"layout\": {\n    \"generation\": 7,\n    \"segments\": [\n      {\n"
            "        \"name\": \"a.g00000007.s00000001\",\n        \"size\": 10,\n"
            "        \"sha256\": \"" +
                D +
                "\"\n      }\n    ]\n  },\n  \"empty\": {\n    \"generation\": 0,\n"
                "    \"segments\": []\n  }\n}");
  // Writing and reading back gives an equal layout.
  auto back = parse_committed_layout(parse(json::dump_pretty(layout_value(layout))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, layout);
}

}  // namespace
}  // namespace korvel
