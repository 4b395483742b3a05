// The doorway's JSON-RPC surface: the answer to each message by its method,
// and the MCP session state the answers negotiate.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "facts/navigation.hpp"
#include "util/json.hpp"

namespace korvel {

// What the client negotiated; kept for the life of the doorway.
struct Connection {
  bool initialized = false;
  std::optional<std::string> protocol_version{};
  std::optional<std::string> client_name{};     // clientInfo.name as sent
  std::optional<std::string> client_wording{};  // the wording id of the build that answered
};

// The protocol versions served, newest (the default) first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// {"id":…,"jsonrpc":"2.0","result":…}, none without an id.
std::optional<Json> jsonrpc_result(const std::optional<Json>& id, Json result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}, none without an id.
std::optional<Json> jsonrpc_error(const std::optional<Json>& id, int code, std::string message);
// The answer to a line that is not JSON: -32700 "Parse error" with id null.
Json parse_error_answer();

// The initialize result for the requested version (anything unknown gets
// the newest).
Json initialize_result(const Json* requested_version);

// One answer line. The result of `open` is kept as the tool's outcome and
// written from it as the line goes out, so a served map is never held as
// text (its pretty text alone is larger than the map) nor as a value tree.
struct Answer {
  Json message;  // the whole answer; with an open outcome, its id and jsonrpc
  std::optional<std::expected<NavigationMap, std::string>> open{};
};

// The answer as one value: what write_answer writes, compactly.
Json answer_json(Answer answer);
// Writes the answer compactly to sink, without a line feed.
void write_answer(const Answer& answer, const std::function<void(std::string_view)>& sink);

// Runs one message and gives its answer: none for a message without an id,
// for the two notifications and for anything that is not an object. The
// method's effects (serving `open` among them) happen with or without an id.
std::optional<Answer> handle_message(const Json& message, Connection& connection);

}  // namespace korvel
