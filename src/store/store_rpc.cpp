/*
 * Builds the parameter objects for the store's backend functions, sends them through
 * rpc_with_context or call_rpc, and reads the JSON replies into typed results. Every call's result
 * passes through classified, so backend failures are rewritten by classify_publish_error, while
 * replies that lack required fields become Api errors with fixed texts. Reserve, commit and
 * release parameters also carry kStoreProtocol. Each reply reader is a separate function from its
 * call, so a reply can be read without sending anything.
 */
#include "store/store_rpc.hpp"

#include "backend/publish_error.hpp"
#include "foundation/names.hpp"

namespace korvel {

namespace {

// Api error text for a reservation reply that is empty, or whose generation or first_sequence is
// zero.
constexpr std::string_view kNoGeneration = "the reservation names no generation";
// Api error text for a commit reply that is not a nonempty object or lacks a 64-character
// layout_sha256 or a nonzero committed_us.
constexpr std::string_view kNoLayout = "the commit names no layout";

// An empty object counts as no reply, the same as a non-object.
bool nonempty_object(const Json& v) { return v.is_object() && !v.empty(); }

// Successes pass through unchanged; only the error is rewritten.
template <typename T>
Result<T> classified(Result<T> result) {
  if (!result) return std::unexpected(classify_publish_error(std::move(result.error())));
  return result;
}

}  // namespace

Json store_layout_params(std::string_view workspace_id, std::string_view session_id) {
  Json p = Json::object();
  p["p_session_id"] = session_id;
  p["p_workspace_id"] = workspace_id;
  return p;
}

Json reserve_params(std::string_view workspace_id, std::string_view session_id, std::uint64_t segments,
                    std::optional<std::uint64_t> extends, const std::optional<std::string>& repair_of) {
  Json p = Json::object();
  // p_extends is always sent, as null when nothing is extended, while p_repair_of is left out
  // entirely when absent.
  p["p_extends"] = extends ? Json(*extends) : Json(nullptr);
  p["p_protocol"] = kStoreProtocol;
  if (repair_of) p["p_repair_of"] = *repair_of;
  p["p_segments"] = segments;
  p["p_session_id"] = session_id;
  p["p_workspace_id"] = workspace_id;
  return p;
}

Json commit_params(std::string_view workspace_id, std::string_view session_id, std::uint64_t generation,
                   const std::vector<SegmentRef>& segments, std::uint64_t total_size,
                   std::string_view total_sha256, bool if_absent) {
  Json list = Json::array();
  // Each segment becomes an object of name, sha256 and size, in the order given.
  for (const auto& s : segments)
    list.push_back(Json{{"name", s.name}, {"sha256", s.sha256}, {"size", s.size}});
  Json p = Json::object();
  p["p_generation"] = generation;
  p["p_if_absent"] = if_absent;
  p["p_protocol"] = kStoreProtocol;
  p["p_segments"] = std::move(list);
  p["p_session_id"] = session_id;
  p["p_total_sha256"] = total_sha256;
  p["p_total_size"] = total_size;
  p["p_workspace_id"] = workspace_id;
  return p;
}

Json release_params(std::string_view workspace_id, std::string_view session_id,
                    std::string_view reservation_id) {
  Json p = Json::object();
  p["p_protocol"] = kStoreProtocol;
  p["p_reservation_id"] = reservation_id;
  p["p_session_id"] = session_id;
  p["p_workspace_id"] = workspace_id;
  return p;
}

Json channel_views_params(std::string_view channel_id) { return Json{{"p_channel_id", channel_id}}; }

Result<std::optional<StoreLayout>> read_layout_reply(const Json& reply, std::string_view session_id) {
  // A non-object reply, such as null, means no layout and gives an empty optional; an object that
  // read_store_layout refuses is an error.
  if (!reply.is_object()) return std::optional<StoreLayout>();
  auto layout = read_store_layout(reply, session_id);
  if (!layout) return std::unexpected(layout.error());
  return std::optional<StoreLayout>(std::move(*layout));
}

Result<Reservation> read_reservation(const Json& reply) {
  // A non-object or empty reply is refused before any field is read.
  if (!nonempty_object(reply)) return std::unexpected(CommandError::api(std::string(kNoGeneration)));
  Reservation r;
  r.reservation_id = json::get_string(reply, "reservation_id");
  r.generation = json::get_count(reply, "generation");
  r.first_sequence = json::get_count(reply, "first_sequence");
  r.segment_count = json::get_count(reply, "segment_count");
  // Any kind other than "extension" leaves extension false.
  r.extension = json::get_string(reply, "kind") == "extension";
  r.reserved_unix = json::get_number(reply, "reserved_unix");
  r.cap_bytes = json::get_count(reply, "cap_bytes");
  // Zero generation or first_sequence is refused with the same text as an empty reply.
  if (r.generation == 0 || r.first_sequence == 0)
    return std::unexpected(CommandError::api(std::string(kNoGeneration)));
  return r;
}

Result<CommitReceipt> read_commit_receipt(const Json& reply) {
  CommitReceipt c;
  c.layout_sha256 = json::get_string(reply, "layout_sha256");
  c.committed_us = json::get_count(reply, "committed_us");
  // 64 is the length of a hex SHA-256. generation, first_committed_unix and superseded are read
  // only after this check and are not checked themselves.
  if (!nonempty_object(reply) || c.layout_sha256.size() != 64 || c.committed_us == 0)
    return std::unexpected(CommandError::api(std::string(kNoLayout)));
  c.generation = json::get_count(reply, "generation");
  c.first_committed_unix = json::get_number(reply, "first_committed_unix");
  c.superseded = json::get_bool(reply, "superseded");
  return c;
}

// Anything but a nonempty object with "released" true gives false rather than an error.
bool read_released(const Json& reply) { return nonempty_object(reply) && json::get_bool(reply, "released"); }

Result<ChannelView> parse_channel_view(const Json& row) {
  // The retained layouts are read first; a failure there or in the row's own layout is returned as
  // it stands.
  auto retained = parse_store_layout(json::get_array(row, "retained"));
  if (!retained) return std::unexpected(retained.error());
  auto layout = read_store_layout(row, json::get_string(row, "session_id"));
  if (!layout) return std::unexpected(layout.error());
  // The id names staging directories and mirror records.
  auto id = SafeId::parse(layout->session_id);
  // A session id that SafeId refuses fails the whole row, with an Api error naming the id.
  if (!id) return std::unexpected(CommandError::api(invalid_id_text("session id", layout->session_id)));
  // left is true when left_at is present and not null, whatever its value.
  const Json* left_at = json::find(row, "left_at");
  return ChannelView{std::move(*layout),
                     std::move(*id),
                     json::get_bool(row, "following"),
                     json::get_number(row, "pinned_unix"),
                     left_at && !left_at->is_null(),
                     std::move(*retained)};
}

Result<std::vector<ChannelView>> read_channel_views(const Json& reply) {
  // Each row is read with parse_channel_view; a non-array reply is handed to read_each as null.
  return json::read_each<ChannelView>(reply.is_array() ? &reply : nullptr, parse_channel_view);
}

Result<std::optional<StoreLayout>> fetch_store_layout(const StorageContext& context,
                                                      std::string_view workspace_id,
                                                      std::string_view session_id) {
  auto reply = classified(
      rpc_with_context(context, "korvel_store_layout", store_layout_params(workspace_id, session_id)));
  if (!reply) return std::unexpected(reply.error());
  // The session id that was requested is passed to the reader along with the reply.
  return read_layout_reply(*reply, session_id);
}

Result<Reservation> reserve_segments(const StorageContext& context, std::string_view workspace_id,
                                     std::string_view session_id, std::uint64_t segments,
                                     std::optional<std::uint64_t> extends,
                                     const std::optional<std::string>& repair_of) {
  auto reply =
      classified(rpc_with_context(context, "korvel_store_reserve",
                                  reserve_params(workspace_id, session_id, segments, extends, repair_of)));
  if (!reply) return std::unexpected(reply.error());
  // Reply refusals from read_reservation come out as Api errors, separate from the classified
  // backend failures.
  return read_reservation(*reply);
}

Result<CommitReceipt> commit_store_layout(const StorageContext& context, std::string_view workspace_id,
                                          std::string_view session_id, std::uint64_t generation,
                                          const std::vector<SegmentRef>& segments, std::uint64_t total_size,
                                          std::string_view total_sha256, bool if_absent) {
  auto reply = classified(rpc_with_context(
      context, "korvel_store_commit",
      commit_params(workspace_id, session_id, generation, segments, total_size, total_sha256, if_absent)));
  if (!reply) return std::unexpected(reply.error());
  // A receipt is returned only when read_commit_receipt accepts the reply's hash and timestamp.
  return read_commit_receipt(*reply);
}

Result<bool> release_reservation(const StorageContext& context, std::string_view workspace_id,
                                 std::string_view session_id, std::string_view reservation_id) {
  auto reply = classified(rpc_with_context(context, "korvel_store_release",
                                           release_params(workspace_id, session_id, reservation_id)));
  if (!reply) return std::unexpected(reply.error());
  // A backend failure is an error, while an answer that does not confirm the release is false.
  return read_released(*reply);
}

Result<std::vector<ChannelView>> fetch_channel_views(ApiClient& client, std::string_view channel_id) {
  // The only call here that goes through call_rpc on an ApiClient rather than rpc_with_context on
  // a StorageContext.
  auto reply = classified(call_rpc(client, "korvel_channel_views", channel_views_params(channel_id)));
  if (!reply) return std::unexpected(reply.error());
  return read_channel_views(*reply);
}

}  // namespace korvel
