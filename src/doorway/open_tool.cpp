#include "doorway/open_tool.hpp"

#include <optional>
#include <string>

#include "facts/navigation.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "metrics/doorway_log.hpp"

namespace korvel {
namespace {

struct CallerIdentity {
  std::string client;
  std::string session_id;
};

// The identity the client's hook adds to every call of our tools. The
// assistant never supplies it, so nothing here guesses one.
std::optional<CallerIdentity> caller_identity(const Json& arguments) {
  std::string client = json::get_string(arguments, "client");
  std::string session_id = json::get_string(arguments, "session_id");
  if (client != "claude-code" && client != "codex") return std::nullopt;
  if (!is_session_id(session_id)) return std::nullopt;
  return CallerIdentity{std::move(client), std::move(session_id)};
}

// `content` is always one text item.
Json text_result(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array();
  result["content"].push_back(std::move(item));
  return result;
}

Json error_result(std::string text) {
  Json result = text_result(std::move(text));
  result["isError"] = true;
  return result;
}

}  // namespace

Json call_open_tool(const Json& arguments) {
  // Held for the whole call; refused during a local reset, which only keeps
  // the call from writing.
  auto invocation = enter_invocation();
  const bool may_write = invocation.has_value();

  auto identity = caller_identity(arguments);
  if (!identity) return error_result(std::string(kOpenIdentityRefusal));

  auto map = navigation_map_for_session(identity->client, identity->session_id);
  if (!map) {
    if (may_write) log_doorway_open(identity->client, identity->session_id, OpenOutcome::NoJoins, OpenSurface::Mcp);
    return error_result(map.error().text());
  }
  if (may_write) log_doorway_open(identity->client, identity->session_id, OpenOutcome::Map, OpenSurface::Mcp);
  Json result = text_result(json::dump_pretty(*map));
  result["structuredContent"] = std::move(*map);
  return result;
}

}  // namespace korvel
