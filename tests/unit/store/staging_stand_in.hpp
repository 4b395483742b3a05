// What the staging tests and the staging benchmark do with the backend
// stand-in: a member of workspace "ws-1" (store bucket "store-ws-1"),
// seeded objects, faults, and the storage reads it logged.
#pragma once

#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/fake_backend.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace korvel::testing {

// Empties the stand-in and signs up a member of "ws-1"; gives the
// member's access token.
inline std::string reset_with_member(FakeBackendProcess& backend) {
  backend.call("POST", "/__fake/reset");
  std::string token = backend.token_for("ada@example.com");
  Json users = backend.call("GET", "/__fake/state")["users"];
  std::string user_id = users.empty() ? "" : json::get_string(users[0], "id");
  Json workspace = {{"id", "ws-1"},         {"name", "acme"},         {"owner_user_id", user_id},
                    {"frozen_at", nullptr}, {"deleting_at", nullptr}, {"store_bucket_id", "store-ws-1"}};
  Json member = {{"workspace_id", "ws-1"}, {"user_id", user_id}, {"role", "owner"}};
  backend.call(
      "POST", "/__fake/state",
      Json{{"tables",
            {{"workspaces", Json::array({workspace})}, {"workspace_members", Json::array({member})}}}});
  return token;
}

inline void put_object(FakeBackendProcess& backend, const std::string& bucket, const std::string& key,
                       const std::string& data) {
  Json object = {{"bucket", bucket}, {"key", key}, {"data_b64", encoding::base64(data)}};
  backend.call("POST", "/__fake/state", Json{{"objects", Json::array({object})}});
}

inline void add_fault(FakeBackendProcess& backend, const Json& rule) {
  backend.call("POST", "/__fake/faults", rule);
}
inline void clear_faults(FakeBackendProcess& backend) { backend.call("DELETE", "/__fake/faults"); }

// The logged requests whose path contains the text.
inline std::vector<Json> requests_to(FakeBackendProcess& backend, const std::string& text) {
  std::vector<Json> out;
  for (const Json& r : backend.call("GET", "/__fake/requests"))
    if (json::get_string(r, "path").find(text) != std::string::npos) out.push_back(r);
  return out;
}

inline StorageContext storage_for(const FakeBackendProcess& backend, const std::string& token) {
  return StorageContext{backend.url(), backend.anon_key(), token, *HttpClient::create(), new_service_state()};
}

}  // namespace korvel::testing
