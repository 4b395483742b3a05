// The streaming writer prints what the library prints for the same value.
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace korvel {
namespace {

// Writes value through the writer, member by member.
void write_value(JsonWriter& out, const OrderedJson& value) {
  if (value.is_object()) {
    out.begin_object();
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
      EXPECT_EQ(out.take(), indent < 0 ? json::dump_compact(value) : json::dump_pretty(value))
          << value.dump();
    }
  }
  JsonWriter out(2);
  out.number(std::nan(""));
  EXPECT_EQ(out.take(), "null");
}

}  // namespace
}  // namespace korvel
