// The streaming writer prints what the library prints for the same value.
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace korvel {
namespace {

// Writes value through the writer, member by member.
void write_value(JsonWriter& out, const OrderedJson& value) {
  if (value.is_object()) {
    out.begin_object();
    // items() yields members in insertion order, so keys reach the writer in the same order dump
    // prints them for an OrderedJson.
    for (auto& [key, member] : value.items()) {
      out.key(key);
      write_value(out, member);
    }
    out.end_object();
  } else if (value.is_array()) {
    out.begin_array();
    for (const auto& element : value) write_value(out, element);
    out.end_array();
  } else if (value.is_string()) {
    out.string(value.get_ref<const std::string&>());
  } else if (value.is_number_unsigned()) {
    out.number(value.get<std::uint64_t>());
  } else if (value.is_number_float()) {
    out.number(value.get<double>());
  } else if (value.is_boolean()) {
    out.boolean(value.get<bool>());
  } else {
    out.null();
  }
}

// Each value is written at indent 2 and at -1; a negative indent must match dump_compact and 2
// must match dump_pretty. The values cover escapes, invalid bytes, float forms such as -0.0, and
// the largest uint64_t.
TEST(JsonWriter, PrintsWhatTheLibraryPrints) {
  const OrderedJson values[] = {
      OrderedJson::object(),
      OrderedJson::array(),
      OrderedJson{{"b", 1u}, {"a", OrderedJson::object()}, {"c", OrderedJson::array()}},
      OrderedJson{{"list", {1u, "two", nullptr, true, false, OrderedJson{{"x", OrderedJson::array({3.5})}}}}},
      OrderedJson{{"quote\"back\\slash", "tab\tnl\ncr\rbs\bff\f ctl\x01\x1f del\x7f"}},
      OrderedJson{{"utf8", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x98\x80"},
                  {"bad",
                   "a\xff\xfe"
                   "b\xc3"}},
      OrderedJson{{"floats", {30.0, 0.1, 1e300, 1.5e-7, 1717236500.5, -0.0, 123456789012345680.0}}},
      OrderedJson{{"max", std::numeric_limits<std::uint64_t>::max()}, {"zero", 0u}},
      OrderedJson("top-level string"),
  };
  for (const OrderedJson& value : values) {
    for (int indent : {2, -1}) {
      JsonWriter out(indent);
      write_value(out, value);
      // take() returns all the text the writer has built for this value.
      EXPECT_EQ(out.take(), indent < 0 ? json::dump_compact(value) : json::dump_pretty(value))
          << value.dump();
    }
  }
  // A NaN number prints as null, the same as the library's dump prints it.
  JsonWriter out(2);
  out.number(std::nan(""));
  EXPECT_EQ(out.take(), "null");
}

// plain_key must produce the same bytes as key for keys that need no escaping, in both compact and
// pretty layout.
TEST(JsonWriter, PlainKeysAsKeys) {
  for (int indent : {2, -1}) {
    JsonWriter a(indent), b(indent);
    for (JsonWriter* w : {&a, &b}) w->begin_object();
    a.key("id"), b.plain_key("id");
    a.null(), b.null();
    a.key("source_title"), b.plain_key("source_title");
    a.boolean(true), b.boolean(true);
    for (JsonWriter* w : {&a, &b}) w->end_object();
    EXPECT_EQ(a.take(), b.take());
  }
}

// write_json streams a whole Json in pieces. The joined text must equal the matching dump, no
// piece may exceed 70 KiB (71680 bytes), and output over 200 KiB (204800 bytes) must arrive in
// more than three pieces.
TEST(WriteJson, WholeValuesInPiecesAsTheLibraryPrintsThem) {
  Json big = Json::array();
  for (int i = 0; i < 4000; ++i)
    big.push_back(Json{{"id", i}, {"neg", -i}, {"t", "title \u001b " + std::to_string(i)}, {"f", i / 4.0}});
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json{{"b", -7}, {"a", Json::object()}, {"c", Json::array({Json::array()})}},
      Json{{"bad",
            "a\xff\xfe"
            "b"},
           {"k\x01", nullptr},
           {"t", true}},
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(3.25),
      big,
  };
  for (const Json& value : values) {
    for (int indent : {2, -1}) {
      std::string text;
      std::size_t pieces = 0, largest = 0;
      write_json(value, indent, [&](std::string_view piece) {
        text += piece;
        ++pieces;
        largest = std::max(largest, piece.size());
      });
      EXPECT_EQ(text, indent < 0 ? json::dump_compact(value) : json::dump_pretty(value));
      EXPECT_LE(largest, 70u * 1024);
      if (text.size() > 200 * 1024) {
        EXPECT_GT(pieces, 3u);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
