/*
 * Reads and writes a session's join file. parse_json parses the bytes while KeyGuard watches every
 * parse event. The parse_* helpers turn the nested objects into Totals, HeadSessionSnapshot,
 * HeadAtJoin and JoinRecord through StrictFields, and join_record, head_json and totals_json write
 * them back in the same field order. update_session_joins is the only read-modify-write here: it
 * takes the directory lock, reads the current file (a missing or unusable one counts as empty),
 * adds or replaces one channel's record, and rewrites the whole file atomically before the lock is
 * released.
 */
#include "facts/session_joins.hpp"

#include <utility>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Refuses a repeated key in every object except the channels map (the
// value of the top-level "channels" key, or the third element of the
// top-level array), where the later record wins.
struct KeyGuard {
  // One open object or array. The stack `open` follows the parser's nesting, with the outermost
  // value at the front.
  struct Frame {
    bool object = false;
    bool lenient = false;
    std::size_t elements = 0;  // arrays: children started so far
    std::string last_key;      // objects
    std::vector<std::string> keys;
  };
  std::vector<Frame> open;
  // The first repeated key met anywhere in the document. Later repeats leave it unchanged, so the
  // error names the earliest one.
  std::string duplicate;

  // True when the value about to start is a direct child of the top-level value in the channels
  // position. It runs before start counts the new child, so in a top-level array [a, b, {…}] the
  // object sees elements == 2, because a and b were already counted.
  bool channels_slot() const {
    if (open.size() != 1) return false;
    const Frame& top = open.front();
    return top.object ? top.last_key == "channels" : top.elements == 2;
  }
  void start(bool object) {
    Frame f;
    f.object = object;
    // Only an object can be lenient, and only one level deep: objects nested inside a channel
    // record get ordinary frames and refuse repeats.
    f.lenient = object && channels_slot();
    // A container child is counted here, and a scalar child on the value event, so each child of
    // an array adds one.
    if (!open.empty() && !open.back().object) ++open.back().elements;
    open.push_back(std::move(f));
  }

  // Parser callback that always returns true, so nothing is dropped from the parsed value; a
  // duplicate is only noted here and reported after the parse.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
        start(true);
        break;
      case E::array_start:
        start(false);
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        if (open.empty()) break;
        Frame& f = open.back();
        // Set before the lenient check, because channels_slot compares the top object's last key
        // with "channels" when the next value starts.
        f.last_key = parsed.get<std::string>();
        if (f.lenient) break;
        // Each key is compared with every earlier key of the same object, so an object of n keys
        // costs about n²/2 comparisons.
        for (const auto& k : f.keys)
          if (k == f.last_key && duplicate.empty()) duplicate = k;
        f.keys.push_back(f.last_key);
        break;
      }
      case E::value:
        if (!open.empty() && !open.back().object) ++open.back().elements;
        break;
    }
    return true;
  }
};

std::expected<Json, std::string> parse_json(std::string_view bytes) {
  KeyGuard guard;
  try {
    Json value = Json::parse(bytes.begin(), bytes.end(),
                             [&guard](int d, Json::parse_event_t e, Json& p) { return guard(d, e, p); });
    // The parse has already finished by this point. A repeated key turns the whole document into
    // an error such as: duplicate field `client`.
    if (!guard.duplicate.empty()) return std::unexpected("duplicate field `" + guard.duplicate + "`");
    return value;
  } catch (const Json::exception& e) {
    // Malformed JSON is returned as the library exception's message instead of propagating as an
    // exception.
    return std::unexpected(std::string(e.what()));
  }
}

// Each record below is written as an object but also read as an array by
// position; the bounds are the fields it must and may have.
std::expected<Totals, std::string> parse_totals(const Json& v) {
  StrictFields f(v, "Totals", 3, 3);
  return f.result(Totals{f.integer<std::uint64_t>("session_count"), f.integer<std::uint64_t>("size_bytes"),
                         f.integer<std::uint64_t>("record_count")});
}

std::expected<HeadSessionSnapshot, std::string> parse_snapshot(const Json& v) {
  StrictFields f(v, "HeadSessionSnapshot", 5, 5);
  return f.result(HeadSessionSnapshot{f.text("session_id"), f.text("last_activity_at"),
                                      f.integer<std::uint64_t>("size_bytes"),
                                      f.integer<std::uint64_t>("record_count"), f.text("path")});
}

std::expected<HeadAtJoin, std::string> parse_head(const Json& v) {
  StrictFields f(v, "HeadAtJoin", 3, 3);
  HeadAtJoin h;
  h.captured_at = f.text("captured_at");
  // latest_session may be null, which leaves the optional empty; channel_totals must be present.
  if (const Json* s = f.nullable("latest_session")) h.latest_session = f.take(parse_snapshot(*s));
  if (const Json* t = f.required("channel_totals")) h.channel_totals = f.take(parse_totals(*t));
  return f.result(std::move(h));
}

std::expected<JoinRecord, std::string> parse_join_record(const Json& v) {
  StrictFields f(v, "JoinRecord", 7, 11);
  JoinRecord r;
  r.joined_at = f.text("joined_at");
  if (const Json* h = f.nullable("head_at_join")) r.head_at_join = f.take(parse_head(*h));
  // A missing flag reads as false. This matches join_record, which omits archived, gone and
  // mirror_cleared unless they are true, so a record survives a write and read unchanged.
  r.baseline_complete = f.flag_or("baseline_complete", false);
  r.baseline_captured_at = f.nullable_text("baseline_captured_at");
  r.backfilled = f.flag_or("backfilled", false);
  r.channel_name = f.text("channel_name");
  r.channel_created_at = f.text("channel_created_at");
  r.left_at = f.nullable_text("left_at");
  r.archived = f.flag_or("archived", false);
  r.gone = f.flag_or("gone", false);
  r.mirror_cleared = f.flag_or("mirror_cleared", false);
  return f.result(std::move(r));
}

// The head and its totals as a record (OrderedJson, declared order) or as a
// generic value (Json, sorted keys): the same members either way.
template <typename J>
J totals_json(const Totals& t) {
  J out = J::object();
  out["session_count"] = t.session_count;
  out["size_bytes"] = t.size_bytes;
  out["record_count"] = t.record_count;
  return out;
}

template <typename J>
J head_json(const HeadAtJoin& h) {
  J out = J::object();
  out["captured_at"] = h.captured_at;
  if (h.latest_session) {
    const HeadSessionSnapshot& s = *h.latest_session;
    J latest = J::object();
    latest["session_id"] = s.session_id;
    latest["last_activity_at"] = s.last_activity_at;
    latest["size_bytes"] = s.size_bytes;
    latest["record_count"] = s.record_count;
    latest["path"] = s.path;
    out["latest_session"] = std::move(latest);
  } else {
    // Written as an explicit null rather than omitted, so a head always has exactly three fields
    // and meets parse_head's bound of 3 to 3.
    out["latest_session"] = nullptr;
  }
  out["channel_totals"] = totals_json<J>(h.channel_totals);
  return out;
}

// Fields are written in the order JoinRecord declares them; optional members are left out when
// empty.
OrderedJson join_record(const JoinRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["joined_at"] = r.joined_at;
  if (r.head_at_join) out["head_at_join"] = head_json<OrderedJson>(*r.head_at_join);
  out["baseline_complete"] = r.baseline_complete;
  if (r.baseline_captured_at) out["baseline_captured_at"] = *r.baseline_captured_at;
  out["backfilled"] = r.backfilled;
  out["channel_name"] = r.channel_name;
  out["channel_created_at"] = r.channel_created_at;
  if (r.left_at) out["left_at"] = *r.left_at;
  if (r.archived) out["archived"] = true;
  if (r.gone) out["gone"] = true;
  if (r.mirror_cleared) out["mirror_cleared"] = true;
  return out;
}

}  // namespace

std::expected<SessionJoins, std::string> parse_session_joins(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value) return std::unexpected(value.error());
  // All three top-level fields may be absent; client and session_id then default to empty text.
  StrictFields f(*value, "SessionJoins", 0, 3);
  SessionJoins joins;
  joins.client = f.text_or("client", "");
  joins.session_id = f.text_or("session_id", "");
  if (const Json* channels = f.member("channels")) {
    // A non-object channels value is reported through f. The loop below checks f.ok() before each
    // record, so it stops at the first failure.
    if (!channels->is_object()) f.wrong_type("channels");
    for (const auto& [id, record] : channels->items()) {
      if (!f.ok()) break;
      joins.channels[id] = f.take(parse_join_record(record));
    }
  }
  return f.result(std::move(joins));
}

std::string encode_session_joins(const SessionJoins& joins) {
  OrderedJson out = OrderedJson::object();
  // client and session_id are always written, even when empty, and channels follow the map's key
  // order.
  out["client"] = joins.client;
  out["session_id"] = joins.session_id;
  OrderedJson channels = OrderedJson::object();
  for (const auto& [id, record] : joins.channels) channels[id] = join_record(record);
  out["channels"] = std::move(channels);
  return json::dump_pretty(out);
}

std::optional<SessionJoins> read_session_joins(const fs::path& dir, const SafeId& client,
                                               const SafeId& session_id) {
  // A join file that cannot be used holds no joins; the next join rewrites it.
  return or_absent(read_record_file(session_joins_path(dir, client, session_id), parse_session_joins));
}

std::optional<SessionJoins> read_session_joins(std::string_view client, std::string_view session_id) {
  auto safe_client = SafeId::parse(client);
  auto safe_session = SafeId::parse(session_id);
  // An id that SafeId::parse rejects is treated like a missing file: no joins.
  if (!safe_client || !safe_session) return {};
  return read_session_joins(sessions_dir(), *safe_client, *safe_session);
}

Status write_session_joins(const fs::path& dir, const SafeId& client, const SafeId& session_id,
                           const SessionJoins& joins) {
  return write_file_atomic(session_joins_path(dir, client, session_id), encode_session_joins(joins), 0600);
}

Result<UniqueFd> lock_session_joins(const fs::path& dir) {
  // The directory is created first, so the lock file inside it can be opened on the very first
  // join.
  if (auto ok = create_dir_all(dir, 0777); !ok) return std::unexpected(ok.error());
  return open_and_lock(dir_lock_path(dir), LockKind::Exclusive);
}

Result<bool> update_session_joins(const JoinRequest& request) {
  const fs::path dir = sessions_dir();
  // `lock` holds the lock until return, covering the read, the check and the write. Two joins of
  // one session therefore cannot both read the old file and lose a record.
  auto lock = lock_session_joins(dir);
  if (!lock) return std::unexpected(lock.error());
  // A missing or unusable file starts an empty SessionJoins, which the write below replaces.
  SessionJoins joins = read_session_joins(dir, request.client, request.session_id).value_or(SessionJoins{});
  const std::string& channel_id = request.channel_id.str();
  // Only a record without left_at blocks the join; a left record falls through and is overwritten.
  if (auto it = joins.channels.find(channel_id); it != joins.channels.end() && !it->second.left_at)
    return false;

  // Set on every write, so a file whose client or session_id was empty takes them from the
  // request.
  joins.client = request.client.str();
  joins.session_id = request.session_id.str();
  // The fresh record keeps nothing of an old one: head_at_join, the baseline fields and the
  // archived, gone and mirror_cleared flags all return to their defaults.
  JoinRecord fresh;
  fresh.joined_at = request.joined_at;
  fresh.backfilled = request.backfilled;
  fresh.channel_name = request.channel_name;
  fresh.channel_created_at = request.channel_created_at;
  joins.channels[channel_id] = std::move(fresh);
  if (auto ok = write_session_joins(dir, request.client, request.session_id, joins); !ok)
    return std::unexpected(ok.error());
  return true;
}

// The Json instantiation sorts keys (record_count, session_count, size_bytes), unlike the declared
// order the file uses.
Json totals_value(const Totals& totals) { return totals_json<Json>(totals); }

Json head_at_join_value(const HeadAtJoin& head) { return head_json<Json>(head); }

}  // namespace korvel
