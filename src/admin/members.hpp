// Two read-only reports about one workspace: who belongs to it, and what
// its session store holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// One member as korvel_workspace_members answers it; missing or non-text
// members read as empty, and email and display_name also as absent when empty.
struct MemberRow {
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::string joined_at;
  bool owner = false;
};

// Lists the members of the -w workspace (or the default), marking the owner and the caller.
Status cmd_workspace_members(const workspace_cmd::Members& command);
// Prints the store report of the -w workspace (or the default); --json prints it as answered.
Status cmd_workspace_storage(const workspace_cmd::Storage& command);

MemberRow read_member(const Json& element);
// "{label}{ (owner)}{ (you)}  joined {time}", the label the e-mail, else the
// display name, else the user id; the time normalized when it can be.
std::string member_line(const MemberRow& member, std::string_view caller_id);
// The summary line and one line a session, joined by line feeds; any
// answer, also one that is not an object, gives a report.
std::string storage_report_text(const Json& report, std::string_view workspace_name,
                                std::string_view caller_id);

}  // namespace korvel
