#include "facts/session_joins.hpp"

#include <utility>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Refuses a repeated key in every object except the channels map (the
// value of the top-level "channels" key, or the third element of the
// top-level array), where the later record wins.
struct KeyGuard {
  struct Frame {
    bool object = false;
    bool lenient = false;
    std::size_t elements = 0;  // arrays: children started so far
    std::string last_key;      // objects
    std::vector<std::string> keys;
  };
  std::vector<Frame> open;
  std::string duplicate;

  bool channels_slot() const {
    if (open.size() != 1) return false;
    const Frame& top = open.front();
    return top.object ? top.last_key == "channels" : top.elements == 2;
  }
  void start(bool object) {
    Frame f;
    f.object = object;
    f.lenient = object && channels_slot();
    if (!open.empty() && !open.back().object) ++open.back().elements;
    open.push_back(std::move(f));
  }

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
        f.last_key = parsed.get<std::string>();
        if (f.lenient) break;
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
    if (!guard.duplicate.empty()) return std::unexpected("duplicate field `" + guard.duplicate + "`");
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The fields of one record, given as an object (by key) or an array (by
// position). The first problem is kept in *error; later reads give defaults.
class Fields {
 public:
  Fields(const Json& value, const char* what, std::size_t count, std::size_t min_elements, std::string* error)
      : value_(value), error_(error) {
    if (value.is_array()) {
      if (value.size() < min_elements || value.size() > count)
        fail(std::string("invalid length ") + std::to_string(value.size()) + " for " + what);
    } else if (!value.is_object()) {
      fail(std::string("invalid type for ") + what);
    }
  }

  bool ok() const { return error_->empty(); }

  std::string text(const char* key, std::size_t i) {
    const Json* v = required(key, i);
    if (!v) return {};
    if (!v->is_string()) return fail_type(key), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> opt_text(const char* key, std::size_t i) {
    const Json* v = at(key, i);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail_type(key), std::nullopt;
    return v->get<std::string>();
  }
  bool flag(const char* key, std::size_t i) {
    const Json* v = at(key, i);
    if (!v) return false;
    if (!v->is_boolean()) return fail_type(key), false;
    return v->get<bool>();
  }
  std::uint64_t count(const char* key, std::size_t i) {
    const Json* v = required(key, i);
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return fail_type(key), 0;
  }
  // The raw member, or nullptr when it is absent.
  const Json* at(const char* key, std::size_t i) const {
    if (!ok()) return nullptr;
    if (value_.is_array()) return i < value_.size() ? &value_[i] : nullptr;
    return json::find(value_, key);
  }
  const Json* required(const char* key, std::size_t i) {
    const Json* v = at(key, i);
    if (!v && ok()) fail(std::string("missing field `") + key + "`");
    return v;
  }
  void fail(std::string message) {
    if (error_->empty()) *error_ = std::move(message);
  }
  void fail_type(const char* key) { fail(std::string("invalid type for field `") + key + "`"); }

 private:
  const Json& value_;
  std::string* error_;
};

Totals read_totals(const Json& v, std::string* error) {
  Fields f(v, "Totals", 3, 3, error);
  Totals t;
  t.session_count = f.count("session_count", 0);
  t.size_bytes = f.count("size_bytes", 1);
  t.record_count = f.count("record_count", 2);
  return t;
}

HeadSessionSnapshot read_snapshot(const Json& v, std::string* error) {
  Fields f(v, "HeadSessionSnapshot", 5, 5, error);
  HeadSessionSnapshot s;
  s.session_id = f.text("session_id", 0);
  s.last_activity_at = f.text("last_activity_at", 1);
  s.size_bytes = f.count("size_bytes", 2);
  s.record_count = f.count("record_count", 3);
  s.path = f.text("path", 4);
  return s;
}

HeadAtJoin read_head(const Json& v, std::string* error) {
  Fields f(v, "HeadAtJoin", 3, 3, error);
  HeadAtJoin h;
  h.captured_at = f.text("captured_at", 0);
  if (const Json* s = f.at("latest_session", 1); s && !s->is_null())
    h.latest_session = read_snapshot(*s, error);
  if (const Json* t = f.required("channel_totals", 2)) h.channel_totals = read_totals(*t, error);
  return h;
}

JoinRecord read_record(const Json& v, std::string* error) {
  Fields f(v, "JoinRecord", 11, 7, error);
  JoinRecord r;
  r.joined_at = f.text("joined_at", 0);
  if (const Json* h = f.at("head_at_join", 1); h && !h->is_null()) r.head_at_join = read_head(*h, error);
  r.baseline_complete = f.flag("baseline_complete", 2);
  r.baseline_captured_at = f.opt_text("baseline_captured_at", 3);
  r.backfilled = f.flag("backfilled", 4);
  r.channel_name = f.text("channel_name", 5);
  r.channel_created_at = f.text("channel_created_at", 6);
  r.left_at = f.opt_text("left_at", 7);
  r.archived = f.flag("archived", 8);
  r.gone = f.flag("gone", 9);
  r.mirror_cleared = f.flag("mirror_cleared", 10);
  return r;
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
    out["latest_session"] = nullptr;
  }
  out["channel_totals"] = totals_json<J>(h.channel_totals);
  return out;
}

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
  std::string error;
  Fields f(*value, "SessionJoins", 3, 0, &error);
  SessionJoins joins;
  joins.client = f.at("client", 0) ? f.text("client", 0) : "";
  joins.session_id = f.at("session_id", 1) ? f.text("session_id", 1) : "";
  if (const Json* channels = f.at("channels", 2)) {
    if (!channels->is_object()) f.fail("invalid type for field `channels`");
    for (const auto& [id, record] : channels->items()) {
      if (!error.empty()) break;
      joins.channels[id] = read_record(record, &error);
    }
  }
  if (!error.empty()) return std::unexpected(error);
  return joins;
}

std::string session_joins_json(const SessionJoins& joins) {
  OrderedJson out = OrderedJson::object();
  out["client"] = joins.client;
  out["session_id"] = joins.session_id;
  OrderedJson channels = OrderedJson::object();
  for (const auto& [id, record] : joins.channels) channels[id] = join_record(record);
  out["channels"] = std::move(channels);
  return json::dump_pretty(out);
}

SessionJoins read_session_joins(const fs::path& dir, const SafeId& client, const SafeId& session_id) {
  auto bytes = read_file(session_joins_path(dir, client, session_id));
  if (!bytes) return {};
  return parse_session_joins(*bytes).value_or(SessionJoins{});
}

SessionJoins load_session_joins(std::string_view client, std::string_view session_id) {
  auto safe_client = SafeId::parse(client);
  auto safe_session = SafeId::parse(session_id);
  if (!safe_client || !safe_session) return {};
  return read_session_joins(sessions_dir(), *safe_client, *safe_session);
}

Status write_session_joins(const fs::path& dir, const SafeId& client, const SafeId& session_id,
                           const SessionJoins& joins) {
  return write_file_atomic(session_joins_path(dir, client, session_id), session_joins_json(joins), 0600);
}

Result<UniqueFd> lock_session_joins(const fs::path& dir) {
  if (auto ok = create_dir_all(dir, 0777); !ok) return std::unexpected(ok.error());
  return open_and_lock(dir_lock_path(dir), LockKind::Exclusive);
}

Result<bool> update_session_joins(const JoinRequest& request) {
  const fs::path dir = sessions_dir();
  auto lock = lock_session_joins(dir);
  if (!lock) return std::unexpected(lock.error());
  SessionJoins joins = read_session_joins(dir, request.client, request.session_id);
  const std::string& channel_id = request.channel_id.str();
  if (auto it = joins.channels.find(channel_id); it != joins.channels.end() && !it->second.left_at)
    return false;

  joins.client = request.client.str();
  joins.session_id = request.session_id.str();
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

Json totals_value(const Totals& totals) { return totals_json<Json>(totals); }

Json head_at_join_value(const HeadAtJoin& head) { return head_json<Json>(head); }

}  // namespace korvel
