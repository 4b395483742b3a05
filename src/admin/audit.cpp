/*
 * Lists the audit rows the caller may read through the backend's select on korvel_audit. cmd_audit
 * signs in and, only when -w is given, resolves it to a workspace id to filter on. It asks for the
 * newest rows first, then joins each row formatted by audit_line into one text block, or passes
 * the rows through unchanged as JSON.
 */
#include "admin/audit.hpp"

#include <algorithm>

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "util/display.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// Column width for the action, counted in UTF-8 characters rather than bytes; a longer action is
// not cut, it just pushes the rest of the line to the right.
constexpr std::size_t kActionWidth = 18;

}  // namespace

std::string audit_line(const Json& row) {
  std::string shown_at = display_text(utc_text_or_as_received(json::get_string(row, "at")));
  std::string action = display_text(json::get_string(row, "action"));
  // Pads with spaces up to 18 characters: "join" (4 characters) gets 14 spaces, while a
  // 20-character action gets none, because the min stops the subtraction from going below zero.
  action.append(kActionWidth - std::min(kActionWidth, utf8::char_count(action)), ' ');
  // The JSON writer escapes C0 controls but not DEL, C1 or bidi controls.
  const Json* detail = json::find(row, "detail");
  return shown_at + "  " + action + " " + display_text(json::get_string(row, "target_kind")) + " " +
         display_text(json::get_string(row, "target_id")) + "  by " +
         display_text(json::get_string(row, "actor")) + "  " +
         (detail ? display_text(json::dump_compact(*detail)) : std::string());
}

Status cmd_audit(const cmd::Audit& command) {
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  // Only -w narrows the rows: a default or only workspace does not.
  std::optional<std::string> workspace_id;
  if (command.workspace) {
    auto workspace = resolve_workspace_arg(*client, command.workspace);
    if (!workspace) return std::unexpected(workspace.error());
    workspace_id = workspace->id;
  }
  QueryPairs pairs{{"select", "id,at,actor,action,target_kind,target_id,workspace_id,detail"},
                   {"order", "at.desc"},
                   {"limit", std::to_string(std::max<std::uint64_t>(command.limit, 1))}};
  if (workspace_id) pairs.push_back({"workspace_id", "eq." + *workspace_id});
  auto rows = select_rows(*client, "korvel_audit", pairs);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) {
    print_json_or_text(command.json, "No audit rows visible to you.", Json::array());
    return {};
  }
  std::string text;
  for (const Json& row : *rows) {
    if (!text.empty()) text += '\n';
    text += audit_line(row);
  }
  print_json_or_text(command.json, text, Json(*rows));
  return {};
}

}  // namespace korvel
