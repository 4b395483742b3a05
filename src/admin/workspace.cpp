/*
 * Implements the workspace commands that create, list and choose a default, plus the helpers other
 * commands use to find their workspace. Each command builds a signed-in client first, asks the
 * backend, and prints either text or JSON through print_json_or_text. The default workspace lives
 * in config.json; it is read through read_default_workspace and written here under the config
 * lock.
 */
#include "admin/workspace.hpp"

#include <cerrno>

#include "backend/operations.hpp"
#include "backend/selects.hpp"
#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

Result<ApiClient> signed_in_client() { return new_api_client(SignIn::Required, new_service_state()); }

// Stores the default workspace in config.json under the config lock,
// keeping every other key.
Status write_default_workspace(const WorkspaceRow& workspace) {
  auto lock = lock_file_exclusive(config_lock_path());
  if (!lock) return std::unexpected(lock.error());
  Json config = Json::object();
  // A config.json that is missing, is not valid JSON or is not an object is replaced by an object
  // holding only the two keys below; any other read error stops before writing.
  if (auto text = read_file(config_path())) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) config = std::move(*parsed);
  } else if (text.error().errnum != ENOENT) {
    return std::unexpected(text.error().error);
  }
  config["default_workspace_id"] = workspace.id;
  config["default_workspace_name"] = workspace.name;
  return write_file_atomic(config_path(), json::dump_pretty(config), 0600);
}

// `workspace use --none`.
Status forget_default_workspace(bool json) {
  // The answered flag tells whether a default was stored, and it chooses both the message and the
  // cleared field.
  auto cleared = clear_default_workspace();
  if (!cleared) return std::unexpected(cleared.error());
  print_json_or_text(
      json,
      *cleared ? "Default workspace cleared; commands ask you to name one when you belong to several."
               : "No default workspace was set.",
      Json{{"cleared", *cleared}});
  return {};
}

}  // namespace

Json workspace_json(const WorkspaceRow& workspace) {
  return Json{{"id", workspace.id}, {"name", workspace.name}};
}

Result<WorkspaceRow> resolve_workspace_arg(ApiClient& client, const std::optional<std::string>& text) {
  return resolve_workspace(client, text, read_default_workspace(), UnknownWorkspace::NotIdentified);
}

Result<InWorkspace> open_workspace(const std::optional<std::string>& workspace_arg,
                                   UnknownWorkspace unknown) {
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  // The workspace lookup comes after the client is built, so a signed-out caller fails before any
  // name or default is looked at.
  auto workspace = resolve_workspace(*client, workspace_arg, read_default_workspace(), unknown);
  if (!workspace) return std::unexpected(workspace.error());
  return InWorkspace{std::move(*client), std::move(*workspace)};
}

Status cmd_workspace_create(const workspace_cmd::Create& command) {
  const std::string& name = command.name;
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  auto answer = call_rpc(*client, "korvel_create_workspace", Json{{"p_name", name}});
  if (!answer) return std::unexpected(answer.error());
  Json row = first_row(*answer);
  // A missing or empty workspace_id is an error, but a missing general_channel_id only prints as
  // empty.
  auto id = json::get_nonempty_string(row, "workspace_id");
  if (!id) return std::unexpected(CommandError::api("Workspace creation returned no id."));
  std::string general = json::get_string(row, "general_channel_id");
  print_json_or_text(command.json, "Created workspace '" + name + "' with a #general channel.",
                     Json{{"general_channel_id", general}, {"workspace", {{"id", *id}, {"name", name}}}});
  return {};
}

Status cmd_workspace_list(const workspace_cmd::List& command) {
  // The default is read before the backend call; with a single workspace it plays no part in which
  // row is marked current.
  std::optional<DefaultWorkspace> configured = read_default_workspace();
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  auto rows = list_workspaces(*client);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) {
    print_json_or_text(command.json, "No workspaces yet. Run `korvel workspace create <name>`.",
                       Json::array());
    return {};
  }
  const WorkspaceRow* current = nullptr;
  // Current is the sole workspace when there is one, else the one whose id matches the default,
  // else none. With rows A and B and default B, B is marked; a default that names neither marks
  // nothing.
  if (rows->size() == 1) {
    current = &rows->front();
  } else if (configured) {
    for (const auto& w : *rows)
      if (w.id == configured->id) {
        current = &w;
        break;
      }
  }
  std::string text;
  Json list = Json::array();
  for (const auto& w : *rows) {
    // current is matched by address to the row chosen above, while default is matched by id, so a
    // lone workspace can be current without being the default.
    bool is_current = &w == current;
    if (!text.empty()) text += '\n';
    text += display_text(w.name) + (is_current ? " (current)" : "");
    list.push_back(Json{{"current", is_current},
                        {"default", configured && configured->id == w.id},
                        {"id", w.id},
                        {"name", w.name}});
  }
  print_json_or_text(command.json, text, list);
  return {};
}

Status cmd_workspace_use(const workspace_cmd::Use& command) {
  if (command.none) return forget_default_workspace(command.json);
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  // Unlike open_workspace, no configured default is passed, and a missing name becomes an empty
  // text, so the choice rests on what the caller typed.
  auto workspace = resolve_workspace(*client, command.name.value_or(""), std::nullopt);
  if (!workspace) return std::unexpected(workspace.error());
  if (auto written = write_default_workspace(*workspace); !written) return written;
  print_json_or_text(command.json, "Default workspace set to '" + display_text(workspace->name) + "'.",
                     workspace_json(*workspace));
  return {};
}

}  // namespace korvel
