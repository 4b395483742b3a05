// A publishing account on the backend stand-in, without test-framework
// ties so that benchmarks can use it too: the environment that points
// korvel at the stand-in, a signed-in user whose credentials are stored in
// the state home, workspace "acme" and one session joined to its general
// channel.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "backend/credentials.hpp"
#include "backend/fake_backend.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"

namespace korvel::testing {

struct FakeAccount {
  std::string token;
  std::string workspace_id;
  std::string session_id;
  std::string channel_id;
  std::string bucket;  // the workspace store's
};

// Sets the KORVEL_ backend variables for the process (KORVEL_HOME is the
// caller's), empties the stand-in and builds the account; nullopt with a
// reason when a step fails.
inline std::optional<FakeAccount> make_fake_account(FakeBackendProcess& fake, std::string* why = nullptr) {
  ::setenv("KORVEL_SUPABASE_URL", fake.url().c_str(), 1);
  ::setenv("KORVEL_ANON_KEY", fake.anon_key().c_str(), 1);
  ::setenv("KORVEL_SUPABASE_REGION", "local", 1);
  ::setenv("KORVEL_STORAGE_ACCESS_KEY_ID", "stub", 1);
  ::setenv("KORVEL_STORAGE_S3_URL", (fake.url() + "/storage/v1/s3").c_str(), 1);
  auto fail = [&](const std::string& reason) -> std::optional<FakeAccount> {
    if (why) *why = reason;
    return std::nullopt;
  };
  fake.call("POST", "/__fake/reset");
  Json user = fake.call("POST", "/__fake/users", Json{{"email", "ada@example.com"}, {"password", "pw-1234"}});
  Json grant = fake.call("POST", "/__fake/tokens", Json{{"email", "ada@example.com"}});
  FakeAccount a;
  a.token = json::get_string(grant, "access_token");
  if (a.token.empty()) return fail("no token: " + grant.dump());
  Credentials c{a.token, json::get_string(grant, "refresh_token"), now_unix() + 3600,
                json::get_string(user, "id"), "ada@example.com"};
  if (!write_credentials(c)) return fail("credentials.json could not be written");
  Json ws = fake.call("POST", "/rest/v1/rpc/korvel_create_workspace", Json{{"p_name", "acme"}}, a.token);
  if (!ws.is_array() || ws.empty()) return fail("no workspace: " + ws.dump());
  a.workspace_id = json::get_string(ws[0], "workspace_id");
  a.channel_id = json::get_string(ws[0], "general_channel_id");
  a.bucket = "store-" + a.workspace_id;
  Json joined = fake.call("POST", "/rest/v1/rpc/korvel_join_channel",
                          Json{{"p_channel_id", a.channel_id},
                               {"p_client", "claude-code"},
                               {"p_vendor_session_id", "vs-1"},
                               {"p_transcript_path", "/t/s.jsonl"}},
                          a.token);
  if (!joined.is_array() || joined.empty()) return fail("no session: " + joined.dump());
  a.session_id = json::get_string(joined[0], "session_id");
  return a;
}

}  // namespace korvel::testing
