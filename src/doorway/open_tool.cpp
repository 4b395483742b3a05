#include "doorway/open_tool.hpp"

#include <optional>
#include <string>

#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "foundation/output.hpp"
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

// The served result of a map, written as it goes.
void write_map_result(const NavigationMap& map, const std::function<void(std::string_view)>& sink) {
  // open_tool_result's members in their written order.
  sink(R"({"content":[{"text":)");
  json::write_text_as_string([&](const auto& piece) { write_navigation_map(map, 2, piece); }, sink);
  sink(R"(,"type":"text"}],"structuredContent":)");
  write_navigation_map(map, -1, sink);
  sink("}");
}

}  // namespace

std::string map_too_large_text(std::size_t bytes, std::size_t room) {
  // The size rounded up and the room down: the two never read as equal.
  return "This session's Korvel map is too large to send here: it would take " +
         format_bytes(bytes, Rounding::Up) + ", more than the " + format_bytes(room, Rounding::Down) +
         " one answer has room for. Run `korvel open` in a Bash call to print it (`korvel open --json` " +
         "prints the map as JSON).";
}

std::expected<NavigationMap, std::string> call_open_tool(const Json& arguments, std::size_t room) {
  // Held for the whole call; refused during a local reset, which only keeps
  // the call from writing.
  auto invocation = enter_invocation();
  const bool may_write = invocation.has_value();

  auto identity = caller_identity(arguments);
  if (!identity) return std::unexpected(std::string(kOpenIdentityRefusal));

  auto map = read_navigation_map_for_session(identity->client, identity->session_id);
  if (!map) {
    if (may_write)
      log_doorway_open(identity->client, identity->session_id, OpenOutcome::NoJoins, OpenSurface::Mcp);
    return std::unexpected(map.error().text());
  }
  std::size_t bytes = 0;
  write_map_result(*map, [&bytes](std::string_view piece) { bytes += piece.size(); });
  if (bytes > room) return std::unexpected(map_too_large_text(bytes, room));
  if (may_write) {
    log_doorway_open(identity->client, identity->session_id, OpenOutcome::Map, OpenSurface::Mcp);
    // "." and ".." are valid session ids but name no record file.
    auto client = SafeId::parse(identity->client);
    auto session_id = SafeId::parse(identity->session_id);
    if (client && session_id) record_served_map(*client, *session_id, surface_word(OpenSurface::Mcp), *map);
  }
  return std::move(*map);
}

Json open_tool_result(std::expected<NavigationMap, std::string> outcome) {
  Json result = Json::object();
  if (!outcome) {
    result["content"] = text_content(std::move(outcome.error()));
    result["isError"] = true;
    return result;
  }
  Json map = navigation_map_value(std::move(*outcome));
  result["content"] = text_content(json::dump_pretty(map));
  result["structuredContent"] = std::move(map);
  return result;
}

void write_open_tool_result(const std::expected<NavigationMap, std::string>& outcome,
                            const std::function<void(std::string_view)>& sink) {
  if (!outcome) return json::write_compact(open_tool_result(std::unexpected(outcome.error())), sink);
  write_map_result(*outcome, sink);
}

}  // namespace korvel
