// A scripted backend for the sync engine's tests: per channel, its link
// rows, session rows and views, and the storage objects they name; every
// other request is a 404.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/digest.hpp"

#include "backend/backend_fixture.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/text_files.hpp"
#include "sync/links.hpp"
#include "sync/sync_state.hpp"

namespace korvel::testing {

struct ScriptedChannel {
  std::string links = "[]";  // session_channel_links rows (session_id, unlinked_at)
  std::string views = "[]";  // korvel_channel_views answer
  int views_status = 200;
  bool deleting = false;  // what channel_deletion_state reads
};

class SyncBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    sign_in(creds());
    handler = [this](const SeenRequest& r) { return route(r); };
  }

  std::map<std::string, ScriptedChannel> channels;
  std::vector<std::string> sessions;           // the sessions table, one row each
  std::map<std::string, std::string> objects;  // storage: "sessions/<segment>" -> bytes
  std::function<void()> before_storage_read;   // runs on the server thread first
  std::optional<Reply> storage_refusal;        // the answer to every storage read, when set

  // A committed view of a session whose one segment holds bytes, which the
  // storage then serves.
  std::string published_view(const std::string& session, const std::string& bytes,
                             std::uint64_t generation = 1) {
    char name[128];
    std::snprintf(name, sizeof name, "%s.g%08llu.s00000001", session.c_str(),
                  static_cast<unsigned long long>(generation));
    objects["sessions/" + std::string(name)] = bytes;
    const std::string digest = sha256_hex(bytes);
    Json row{{"session_id", session},
             {"following", true},
             {"generation", generation},
             {"segments", Json::array({Json{{"name", name}, {"size", bytes.size()}, {"sha256", digest}}})},
             {"total_size", bytes.size()},
             {"total_sha256", digest},
             {"layout_sha256", std::string(64, 'c')},
             {"first_committed_unix", 1.5},
             {"committed_us", 7}};
    return json::dump_compact(row);
  }

  // The link row of a session (open unless unlinked_at is given).
  static std::string link_row(const std::string& session, const std::string& unlinked_at = "") {
    Json row{{"session_id", session}, {"unlinked_at", nullptr}};
    if (!unlinked_at.empty()) row["unlinked_at"] = unlinked_at;
    return json::dump_compact(row);
  }
  static std::string rows(const std::vector<std::string>& each) {
    std::string out = "[";
    for (const std::string& row : each) out += (out.size() > 1 ? "," : "") + row;
    return out + "]";
  }

  // A link to channel of workspace, named after both.
  static SessionLink link_in(const std::string& channel, const std::string& workspace = "w1") {
    SessionLink link{safe_id(channel), "ch-" + channel, safe_id(workspace)};
    link.workspace_name = "ws-" + workspace;
    link.store_bucket_id = "store-" + workspace;
    return link;
  }

  // A session row owned by owner.
  static std::string session_row(const std::string& id, const std::string& owner, const std::string& vendor,
                                 const std::string& transcript = "") {
    Json row{{"id", id},
             {"owner_user_id", owner},
             {"client", "claude-code"},
             {"vendor_session_id", vendor},
             {"created_at", "2025-06-01T09:58:00+00:00"}};
    if (!transcript.empty()) row["transcript_path"] = transcript;
    return json::dump_compact(row);
  }
  // A committed view of a session: generation 1, one segment of size bytes.
  static std::string view_row(const std::string& session, bool following, std::uint64_t size = 10) {
    Json row{{"session_id", session},
             {"following", following},
             {"generation", 1},
             {"segments", Json::array({Json{{"name", session + ".g00000001.s00000001"},
                                            {"size", size},
                                            {"sha256", std::string(64, 'a')}}})},
             {"total_size", size},
             {"total_sha256", std::string(64, 'b')},
             {"layout_sha256", std::string(64, 'c')},
             {"first_committed_unix", 1.5},
             {"committed_us", 7}};
    if (!following) row["left_at"] = "2025-06-02T00:00:00Z";
    return json::dump_compact(row);
  }
  // A channel mirror of workspace holding a verified copy of session.
  static void plant_copy(const std::filesystem::path& dir, const std::string& workspace,
                         const std::string& session, const std::string& bytes) {
    put(channel_manifest_path(dir), json::dump_compact(Json{{"workspace", {{"id", workspace}}}}));
    put(dir / (session + "-copy.jsonl"), bytes);
    SyncState state;
    ObjectState o;
    o.etag = "g1:7:" + std::string(64, 'c');
    o.size = bytes.size();
    o.sha256 = "digest-of-" + session;
    o.mirror_file = session + "-copy.jsonl";
    state.objects[object_key(session)] = o;
    put(sync_state_path(dir), encode_sync_state(state));
  }

 protected:
  // The channel id in "channel_id=eq.X", "id=eq.X" or the views body.
  Reply route(const SeenRequest& r) {
    auto channel_of = [&](std::string_view marker) -> const ScriptedChannel* {
      auto at = r.target.find(marker);
      if (at == std::string::npos) return nullptr;
      std::string id = r.target.substr(at + marker.size());
      id = id.substr(0, id.find('&'));
      auto it = channels.find(id);
      return it == channels.end() ? nullptr : &it->second;
    };
    if (r.target.starts_with("/rest/v1/session_channel_links")) {
      const ScriptedChannel* c = channel_of("channel_id=eq.");
      return Reply{200, {}, c ? c->links : "[]"};
    }
    if (r.target.starts_with("/rest/v1/sessions")) {
      // The rows the query names; the tests' ids are never part of another.
      Json named = Json::array();
      for (const std::string& text : sessions) {
        Json row = *json::parse(text);
        if (r.target.find(json::get_string(row, "id")) != std::string::npos) named.push_back(row);
      }
      return Reply{200, {}, json::dump_compact(named)};
    }
    if (r.target.starts_with("/rest/v1/rpc/korvel_channel_views")) {
      auto it = channels.find(json::get_string(*json::parse(r.body), "p_channel_id"));
      if (it == channels.end()) return Reply{200, {}, "[]"};
      if (it->second.views_status != 200)
        return Reply{it->second.views_status, {}, R"({"code":"42501","message":"permission denied"})"};
      return Reply{200, {}, it->second.views};
    }
    if (r.method == "GET" && r.target.starts_with("/storage/v1/object/")) {
      if (before_storage_read) before_storage_read();
      if (storage_refusal) return *storage_refusal;
      const std::string key = r.target.substr(r.target.find("/sessions/") + 1);
      auto object = objects.find(key);
      if (object == objects.end()) return Reply{404, {}, R"({"statusCode":"404","error":"not_found"})"};
      return Reply{200, {}, object->second};
    }
    if (r.target.starts_with("/rest/v1/channels")) {
      const ScriptedChannel* c = channel_of("id=eq.");
      if (!c) return Reply{200, {}, "[]"};
      return Reply{200, {}, c->deleting ? R"([{"id":"x","deleting_at":"t"}])" : R"([{"id":"x"}])"};
    }
    return Reply{404, {}, "{}"};
  }
};

}  // namespace korvel::testing
