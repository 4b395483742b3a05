/*
 * Dispatches each parsed JSON-RPC message by its method to an answer, builds success and error
 * envelopes around the request id, and stores what initialize negotiated in the shared Connection.
 * An answer to the open tool pairs the tool's outcome with an envelope that holds only id and
 * jsonrpc. write_answer then writes the envelope's text up to its result member, the outcome
 * itself, and the closing brace, so a map is never held as one string. The room the outcome may
 * fill is the answer line cap less that prefix and two bytes, and it is worked out before the tool
 * runs.
 */
#include "doorway/methods.hpp"

#include <algorithm>

#include "assets.hpp"
#include "build_settings.hpp"
#include "doorway/open_tool.hpp"
#include "doorway/tool.hpp"

namespace korvel {
namespace {

// The standard JSON-RPC codes: -32601 answers any method not matched in handle_message, and -32602
// answers a tools/call that names a tool other than open.
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The envelope every answer shares; the caller adds result or error. The id is put back as sent,
// so a numeric id stays numeric.
Json answer(const Json& id) { return {{"jsonrpc", "2.0"}, {"id", id}}; }

// A present string value, or nullopt for a null pointer or any other JSON type; callers turn
// nullopt into an empty string or leave a Connection field unset.
std::optional<std::string> string_at(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// A null object gives nullptr, so chained lookups such as clientInfo then name stop at the first
// level that is missing.
const Json* member(const Json* object, std::string_view key) {
  return object ? json::find(*object, key) : nullptr;
}

// A message without an id, which comes in as nullopt, stays without an answer.
std::optional<Answer> plain(std::optional<Json> message) {
  if (!message) return std::nullopt;
  return Answer{std::move(*message)};
}

// The answer's text before its result: its other members in written order.
std::string result_prefix(const Json& message) {
  // Dumping with result set to null and cutting the trailing "null}" leaves the text up to and
  // including result's colon; this holds only while result is the last member the dump writes.
  Json head = message;
  head["result"] = nullptr;
  std::string frame = json::dump_compact(head);
  frame.resize(frame.size() - std::string_view("null}").size());
  return frame;
}

std::optional<Answer> call_tool(const std::optional<Json>& id, const Json* params) {
  std::string name = string_at(member(params, "name")).value_or("");
  if (name != "open") return plain(jsonrpc_error(id, kInvalidParams, "Unknown tool: " + name));
  const Json* arguments = member(params, "arguments");
  // What the line holds beside the result: its prefix, the closing brace
  // and the line feed. A call without an id is answered by nothing.
  std::size_t room = kAnswerLineCap;
  // For example, if the prefix takes 33 bytes, room is 8,388,608 minus 35. The 2 covers the
  // closing brace and the line feed, and min keeps the subtraction from wrapping below zero.
  if (id) room -= std::min(room, result_prefix(answer(*id)).size() + 2);
  // A missing arguments member is passed as an empty object.
  auto outcome = call_open_tool(arguments ? *arguments : Json::object(), room);
  if (!id) return std::nullopt;
  return Answer{answer(*id), std::move(outcome)};
}

}  // namespace

std::optional<Json> jsonrpc_result(const std::optional<Json>& id, Json result) {
  if (!id) return std::nullopt;
  Json out = answer(*id);
  out["result"] = std::move(result);
  return out;
}

std::optional<Json> jsonrpc_error(const std::optional<Json>& id, int code, std::string message) {
  if (!id) return std::nullopt;
  Json out = answer(*id);
  out["error"] = {{"code", code}, {"message", std::move(message)}};
  return out;
}

// The JSON null id counts as present, so jsonrpc_error always returns a value here and the
// dereference holds.
Json parse_error_answer() { return *jsonrpc_error(Json(nullptr), -32700, "Parse error"); }

Json initialize_result(const Json* requested_version) {
  // The requested version is echoed back only on an exact match; a request that is missing, not a
  // string or unknown falls back to entry 0.
  std::string_view version = kProtocolVersions[0];
  if (auto requested = string_at(requested_version)) {
    auto known = std::ranges::find(kProtocolVersions, *requested);
    if (known != std::end(kProtocolVersions)) version = *known;
  }
  return {
      {"protocolVersion", version},
      {"capabilities", server_capabilities()},
      {"serverInfo", {{"name", "korvel"}, {"title", "Korvel"}, {"version", build::kVersion}}},
      {"instructions", assets::doorway_instructions},
  };
}

Json answer_json(Answer answer) {
  // Turns the open outcome into a value tree under result, the same content that write_answer
  // writes out as it goes.
  if (answer.open) answer.message["result"] = open_tool_result(std::move(*answer.open));
  return std::move(answer.message);
}

void write_answer(const Answer& answer, const std::function<void(std::string_view)>& sink) {
  if (!answer.open) return json::write_compact(answer.message, sink);
  // The message's members, then "result" last: its written order.
  sink(result_prefix(answer.message));
  write_open_tool_result(*answer.open, sink);
  sink("}");
}

std::optional<Answer> handle_message(const Json& message, Connection& connection) {
  if (!message.is_object()) return std::nullopt;
  std::optional<Json> id;
  // Any id member, null included, makes the message a request; only a message with no id member
  // goes unanswered.
  if (const Json* value = json::find(message, "id")) id = *value;
  const std::string method = string_at(json::find(message, "method")).value_or("");
  const Json* params = json::find(message, "params");

  if (method == "initialize") {
    Json result = initialize_result(member(params, "protocolVersion"));
    // An initialize without an id leaves the connection untouched: the result is built, then
    // dropped before any state is set.
    if (!id) return std::nullopt;
    connection.initialized = true;
    // Stores the version chosen in the result, not the one the client requested.
    connection.protocol_version = string_at(json::find(result, "protocolVersion"));
    connection.client_name = string_at(member(member(params, "clientInfo"), "name"));
    connection.client_wording = build::kClientWordingId;
    return plain(jsonrpc_result(id, std::move(result)));
  }
  if (method == "ping") return plain(jsonrpc_result(id, Json::object()));
  if (method == "tools/list") return plain(jsonrpc_result(id, tools_list_result()));
  if (method == "tools/call") return call_tool(id, params);
  // These two are accepted silently even when they carry an id.
  if (method == "notifications/initialized" || method == "notifications/cancelled") return std::nullopt;
  // A method that is missing or not a string reads as empty and gets -32601 when there is an id.
  return plain(jsonrpc_error(id, kMethodNotFound, "Method not found: " + method));
}

}  // namespace korvel
