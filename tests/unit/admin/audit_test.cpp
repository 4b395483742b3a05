/*
 * Checks audit_line's one-line rendering of an audit row. The rendering covers a timestamp cut to
 * whole seconds with Z, the padded action, the target, the actor, and compact detail JSON with
 * sorted keys.
 */
#include "admin/audit.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Target and actor are fixed. A discarded Json leaves the detail key out, which prints nothing
// after the actor, while JSON null prints "null".
Json audit_row(std::string at, std::string action, Json detail) {
  Json r{{"at", at}, {"action", action}, {"target_kind", "channel"}, {"target_id", "c1"}, {"actor", "u1"}};
  if (!detail.is_discarded()) r["detail"] = std::move(detail);
  return r;
}

TEST(AuditLine, TimePaddingAndDetail) {
  const Json none = Json::value_t::discarded;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    Json row;
    std::string line;
  } cases[] = {
      {audit_row("2025-03-04T05:06:07.891+00:00", "channel.create", Json{{"name", "dev"}}),
       "2025-03-04T05:06:07Z  channel.create     channel c1  by u1  {\"name\":\"dev\"}"},
      {audit_row("last tuesday", "x", nullptr), "last tuesday  x                  channel c1  by u1  null"},
      {audit_row("2025-03-04T05:06:07Z", "exactly.eighteen.c", Json{{"b", 1}, {"a", "t"}}),
       "2025-03-04T05:06:07Z  exactly.eighteen.c channel c1  by u1  {\"a\":\"t\",\"b\":1}"},
      {audit_row("2025-03-04T05:06:07Z", "a.much.longer.action.name", "text"),
       "2025-03-04T05:06:07Z  a.much.longer.action.name channel c1  by u1  \"text\""},
      // Padding counts characters: "é" is one.
      {audit_row("t", "caf\xC3\xA9", none), "t  caf\xC3\xA9               channel c1  by u1  "},
      // Others' text never carries controls to the terminal.
      {audit_row("t\x1b[2J", "\x1b[31m", Json{{"k", "\xE2\x80\xAE\x7f"}}),
       "t" + fffd + "[2J  " + fffd + "[31m              channel c1  by u1  {\"k\":\"" + fffd + fffd + "\"}"},
      // A row that is not an object prints its texts empty.
      {Json::array({1}), std::string(2 + 18 + 1 + 1 + 2, ' ') + "by   "},
  };
  // The layout follows from the cases: the time, two spaces, the action padded to 18 characters
  // plus one space, "kind id", two spaces, "by actor", two spaces, then the detail. An action
  // longer than 18 characters gets just the one space. ESC, U+202E and DEL each become U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(audit_line(c.row), c.line) << c.row.dump();
}

}  // namespace
}  // namespace korvel
