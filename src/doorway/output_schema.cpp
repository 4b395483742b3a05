/*
 * Builds the navigation map's JSON Schema from small helper functions, each of which returns a new
 * Json value. They are composed from the bottom up: sessions, health, the head at join and the
 * deltas go into a channel, and channels go into the top-level document. Every object schema goes
 * through closed, which forbids unlisted members, attaches any non-empty description to the
 * property's own schema and collects required names in the order they are listed.
 * open_output_schema adds the dialect and title members after the closed top-level object is
 * built.
 */
#include "doorway/output_schema.hpp"

#include <initializer_list>
#include <string_view>

namespace korvel {
namespace {

// One property of an object schema: its schema, whether it is required and
// its description (empty: none).
struct Property {
  std::string_view name;
  Json schema;
  // Defaults to true, so a property listed with only a name and a schema is required.
  bool required = true;
  // An empty view means no description member is added.
  std::string_view description{};
};

// A schema holding only a type; the type may be one name or an array of names, as nullable_string
// passes.
Json typed(Json type) { return {{"type", std::move(type)}}; }
Json string() { return typed("string"); }
// Nullable scalars use a two-name type array; nullable objects use anyOf instead, through
// nullable.
Json nullable_string() { return typed({"string", "null"}); }
Json timestamp() { return {{"type", "string"}, {"format", "date-time"}}; }
// Under JSON Schema, format constrains only strings, so a null value still validates.
Json nullable_timestamp() { return {{"type", {"string", "null"}}, {"format", "date-time"}}; }
// Non-negative integers for every size, count and delta.
Json count() { return {{"type", "integer"}, {"minimum", 0}}; }
Json boolean() { return typed("boolean"); }
// Pins a string to one value, as schema_version and the ordering members use.
Json constant(std::string_view value) { return {{"type", "string"}, {"const", value}}; }
Json non_empty_string() { return {{"type", "string"}, {"minLength", 1}}; }
// With anyOf, the wrapped object keeps its own type, properties and required untouched, and null
// matches through a separate branch.
Json nullable(Json object) { return {{"anyOf", {std::move(object), typed("null")}}}; }
Json array_of(Json item) { return {{"type", "array"}, {"items", std::move(item)}}; }

// A closed object schema; the environment alone has no `required` list.
Json closed(std::initializer_list<Property> properties, bool with_required = true) {
  Json props = Json::object();
  Json required = Json::array();
  for (const Property& p : properties) {
    // A copy, because initializer_list elements are const; the description goes only onto the
    // copy.
    Json schema = p.schema;
    if (!p.description.empty()) schema["description"] = p.description;
    // A repeated name would replace the earlier schema in props but would appear twice in
    // required.
    props[std::string(p.name)] = std::move(schema);
    if (p.required) required.push_back(p.name);
  }
  // With additionalProperties false, any member not listed fails validation.
  Json out = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(props)}};
  // When with_required is false, no required member is written at all, so every property is
  // optional whatever its flag says.
  if (with_required) out["required"] = std::move(required);
  return out;
}

// Shared by current_session's session_id and each session's id, so both carry the same
// description.
constexpr std::string_view kSessionIdText = "The host's own session id (canonical Korvel session identity).";

// Used both for a channel's totals and for channel_totals inside head_at_join.
Json totals() {
  return closed({{"session_count", count()}, {"size_bytes", count()}, {"record_count", count()}});
}

Json head_at_join() {
  // The latest session as it was at the join; every member is required, and the whole object may
  // be null.
  Json latest = closed({{"session_id", string()},
                        {"last_activity_at", timestamp()},
                        {"size_bytes", count()},
                        {"record_count", count()},
                        {"path", string()}});
  return closed(
      {{"captured_at", timestamp(), true,
        "Moment the current model session joined this channel (for a backfilled join: when the snapshot was taken)."},
       {"latest_session", nullable(std::move(latest))},
       {"channel_totals", totals()}});
}

Json new_since_join() {
  return closed({{"has_new_activity", boolean()},
                 {"session_count_delta", count()},
                 {"record_count_delta", count()},
                 {"size_bytes_delta", count()},
                 {"latest_activity_at", nullable_timestamp()}});
}

Json health() {
  // The class and the time are strings, and the code may be null; health wraps the object in
  // nullable.
  Json last_error = closed({{"class", string(), true, "The failure's class (the metrics error class list)."},
                            {"code", nullable_string(), true, "The class's closed code, when it has one."},
                            {"at", timestamp()}});
  return closed({
      {"last_attempt_at", nullable_timestamp(), true,
       "When a sync of this channel last ran on this machine."},
      {"last_progress_at", nullable_timestamp(), true, "When it last moved bytes or materialized a session."},
      {"last_clean_sync_at", nullable_timestamp(), true,
       "When it last completed with nothing failed and nothing incomplete."},
      {"sessions_complete", count()},
      {"sessions_incomplete", count(), true,
       "Known sessions whose transcript is not yet complete on this machine (listed without a path)."},
      {"consecutive_failures", count()},
      {"same_cause_failures", count(), true,
       "How many of the consecutive failures had the same class and code."},
      {"parked", count(), true,
       "Objects parked by a permanent failure until a hook, an explicit sync, a login or a layout change."},
      {"persistent", boolean(), true,
       "The failure or inconsistency is one a person or model must see: three failed attempts in a row, a denial, a permanent failure, a parked object or an incomplete session (owner decision D29)."},
      {"last_error", nullable(std::move(last_error))},
  });
}

Json session() {
  // Every member is optional and nullable, and the object is built without a required list, so an
  // empty environment object validates.
  Json environment = closed({{"cwd", nullable_string(), false},
                             {"repository_root", nullable_string(), false},
                             {"git_branch", nullable_string(), false},
                             {"worktree_path", nullable_string(), false}},
                            /*with_required=*/false);
  return closed({
      {"id", string(), true, kSessionIdText},
      {"owner_user_id", string(), true, "Korvel user who owns the session (provenance)."},
      {"source", string(), true, "Originating system: claude-code or codex."},
      {"source_session_id", nullable_string(), false, "The provider's session id (same as id)."},
      {"source_title", nullable_string(), false,
       "Provider-authored title only. Korvel must not generate one."},
      {"started_at", timestamp(), true, "Immutable source session start time in UTC."},
      {"last_activity_at", timestamp(), true, "Newest mirrored source activity, not sync time."},
      {"size_bytes", count()},
      {"record_count", count()},
      {"path", nullable_string(), true,
       "Exact absolute local path to the raw JSONL evidence; null while the session's transcript is known but not yet complete on this machine (Step 10.8)."},
      {"environment", nullable(std::move(environment)), false},
      {"left_at", nullable_timestamp(), true,
       "When this session left the channel (Step 10.1); null while it is still sharing. Its published transcript stays."},
  });
}

// No property here is flagged false, so every channel member is required; a member can be absent
// in value only through a null type.
Json channel() {
  return closed({
      {"id", string()},
      {"name", non_empty_string(), true, "Human-authored channel name."},
      {"intent", nullable_string(), true, "Human-authored channel purpose. Never generated by Korvel."},
      {"created_at", timestamp()},
      {"state", string(), true,
       "active, archived (read-only) or frozen (workspace write-freeze), as of the last sync on this machine (Step 10.1)."},
      {"joined_at", timestamp(), true,
       "When the current model session joined this channel (the server's link time)."},
      {"joined_at_backfilled", boolean(), true,
       "True when the join predates join records on this machine: joined_at is still the link time."},
      {"baseline_complete", boolean(), true,
       "The observed baseline exists: the channel was first observed complete on this machine after the join (Step 10.8)."},
      {"baseline_captured_at", nullable_timestamp(), true,
       "When the baseline was captured (the actual capture time); deltas count from here. Null until baseline_complete."},
      {"last_activity_at", nullable_timestamp()},
      {"last_sync_at", nullable_timestamp(), true, "Latest successful sync completion on this machine."},
      {"evidence_root", string(), true,
       "Absolute local directory holding this channel's raw session JSONL files."},
      {"totals", totals(), true, "Over the sessions complete on this machine."},
      {"head_at_join", nullable(head_at_join()), true,
       "The observed baseline; null until baseline_complete."},
      {"new_since_join", nullable(new_since_join()), true,
       "What other sessions added since the baseline; null until baseline_complete (the interval before it is unknown by declaration)."},
      {"health", health()},
      {"sessions", array_of(session()), true,
       "Every known session, ordered by last_activity_at descending; a session without a path is still arriving."},
  });
}

}  // namespace

Json open_output_schema() {
  // Five top-level members, all required; within current_session only started_at is optional.
  Json schema = closed({
      {"schema_version", constant("1.2")},
      {"generated_at", timestamp()},
      {"current_session", closed({{"client", string(), true, "Host client: claude-code or codex."},
                                  {"session_id", non_empty_string(), true, kSessionIdText},
                                  {"started_at", nullable_timestamp(), false}})},
      {"ordering", closed({{"channels", constant("last_activity_at_desc")},
                           {"sessions", constant("last_activity_at_desc")}})},
      {"joined_channels", array_of(channel())},
  });
  // Set after closed, so these sit beside type and properties rather than among the properties or
  // the required names.
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["title"] = "Korvel Navigation Map";
  return schema;
}

}  // namespace korvel
