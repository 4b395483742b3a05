#include "doorway/open_tool.hpp"

#include <optional>
#include <string>

#include "facts/navigation.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "metrics/doorway_log.hpp"
#include "metrics/served_maps.hpp"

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
Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json content = Json::array();
  content.push_back(std::move(item));
  return content;
}

}  // namespace

std::expected<Json, std::string> call_open_tool(const Json& arguments) {
  // Held for the whole call; refused during a local reset, which only keeps
  // the call from writing.
  auto invocation = enter_invocation();
  const bool may_write = invocation.has_value();

  auto identity = caller_identity(arguments);
  if (!identity) return std::unexpected(std::string(kOpenIdentityRefusal));

  auto map = navigation_map_for_session(identity->client, identity->session_id);
  if (!map) {
    if (may_write)
      log_doorway_open(identity->client, identity->session_id, OpenOutcome::NoJoins, OpenSurface::Mcp);
    return std::unexpected(map.error().text());
  }
  if (may_write) {
    log_doorway_open(identity->client, identity->session_id, OpenOutcome::Map, OpenSurface::Mcp);
    // "." and ".." are valid session ids but name no record file.
    auto client = SafeId::parse(identity->client);
    auto session_id = SafeId::parse(identity->session_id);
    if (client && session_id) record_served_map(*client, *session_id, surface_word(OpenSurface::Mcp), *map);
  }
  return std::move(*map);
}

Json open_tool_result(std::expected<Json, std::string> outcome) {
  Json result = Json::object();
  if (!outcome) {
    result["content"] = text_content(std::move(outcome.error()));
    result["isError"] = true;
    return result;
  }
  result["content"] = text_content(json::dump_pretty(*outcome));
  result["structuredContent"] = std::move(*outcome);
  return result;
}

void write_open_tool_result(const std::expected<Json, std::string>& outcome,
                            const std::function<void(std::string_view)>& sink) {
  if (!outcome) return json::write_compact(open_tool_result(outcome), sink);
  // open_tool_result's members in their written order.
  sink(R"({"content":[{"text":)");
  json::write_pretty_as_string(*outcome, sink);
  sink(R"(,"type":"text"}],"structuredContent":)");
  json::write_compact(*outcome, sink);
  sink("}");
}

}  // namespace korvel
