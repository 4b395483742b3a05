// The local backend stand-in (tests/fakebackend) in a child process, with
// a signed-in user who owns a workspace and has joined one session, and the
// clients an upload needs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "backend/api.hpp"
#include "backend/credentials.hpp"
#include "backend/fake_backend.hpp"
#include "backend/http.hpp"
#include "backend/transport_support.hpp"
#include "foundation/timefmt.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "store/store_rpc.hpp"
#include "store/upload_account.hpp"
#include "store/upload_driver.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace korvel::testing {

inline constexpr std::size_t MiB = 1 << 20;

// A stand-in per test process, a fresh state home, and a user who owns
// workspace "acme" and joined one session to its general channel.
class UploadFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeBackendProcess(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fake_->running()) << "the backend stand-in did not start";
    for (const char* name : {"KORVEL_SUPABASE_URL", "KORVEL_ANON_KEY", "KORVEL_SUPABASE_REGION",
                             "KORVEL_STORAGE_ACCESS_KEY_ID", "KORVEL_STORAGE_S3_URL"})
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    std::string why;
    auto account = make_fake_account(*fake_, &why);
    ASSERT_TRUE(account) << why;
    token_ = account->token;
    workspace_id_ = account->workspace_id;
    session_id_ = account->session_id;
    target_.bucket = "store-" + workspace_id_;
    target_.workspace_id = workspace_id_;
    target_.session_id = session_id_;
    target_.transcript = home_.path() / "transcript.jsonl";
    target_.staging_dir = home_.home() / "mirror/.store" / workspace_id_ / ".staging" / session_id_;
    settings_.workers = 4;
    settings_.limits = roomy_limits();
    open_clients();
  }

  // One worker; the stop check ends the call once a part is accepted.
  void stop_after_first_part() {
    settings_.workers = 1;
    settings_.stop_check = [this]() -> std::optional<std::string> {
      auto ob = read_obligation(target_.staging_dir);
      if (ob && ob->segments[0].multipart && !ob->segments[0].multipart->accepted.empty()) return "budget";
      return std::nullopt;
    };
  }

  // Fresh clients with a new service state, as a new process would build.
  void open_clients() {
    auto api = new_api_client(SignIn::Required, new_service_state());
    ASSERT_TRUE(api) << api.error().text();
    api_ = std::make_unique<ApiClient>(std::move(*api));
    auto context = storage_context(*api_);
    ASSERT_TRUE(context) << context.error().text();
    context_ = std::make_unique<StorageContext>(std::move(*context));
    auto store = open_store_client(*api_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::make_unique<StoreClient>(std::move(*store));
  }

  Json rpc(const std::string& name, const Json& params) const {
    return fake_->call("POST", "/rest/v1/rpc/" + name, params, token_);
  }
  Json control(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) const {
    return fake_->call(method, "/__fake" + path, body);
  }
  Json state() const { return control("GET", "/state"); }
  Json requests() const { return control("GET", "/requests"); }
  void clear_requests() const { control("DELETE", "/requests"); }
  void fault(const Json& rule) const { control("POST", "/faults", rule); }
  void configure(const Json& settings) const { control("POST", "/config", settings); }

  // Requests in the log with this method whose path contains the text (and
  // whose query contains query_part, when given).
  int count_requests(const std::string& method, const std::string& path_part,
                     const std::string& query_part = "") const {
    int n = 0;
    for (const auto& r : requests()) {
      if (json::get_string(r, "method") != method) continue;
      if (json::get_string(r, "path").find(path_part) == std::string::npos) continue;
      if (!query_part.empty() && json::get_string(r, "query").find(query_part) == std::string::npos) continue;
      ++n;
    }
    return n;
  }

  void write_transcript(const std::string& bytes) const {
    std::ofstream(target_.transcript, std::ios::binary | std::ios::trunc) << bytes;
  }
  void append_transcript(const std::string& bytes) const {
    std::ofstream(target_.transcript, std::ios::binary | std::ios::app) << bytes;
  }

  Result<DriveOutcome> drive(const std::optional<KnownLayout>& known = std::nullopt,
                             PinPolicy policy = PinPolicy::Normal) {
    return drive_obligation(*context_, *store_, target_, known, policy, settings_);
  }

  // The session's current layout in the store with its tag.
  std::optional<KnownLayout> current_layout() const {
    auto layout = fetch_store_layout(*context_, workspace_id_, session_id_);
    if (!layout || !*layout) return std::nullopt;
    const StoreLayout& l = **layout;
    return KnownLayout{l, layout_tag(l.generation, l.committed_us, l.layout_sha256)};
  }

  // The stored object's description in the stand-in's state, or null.
  Json stored_object(const std::string& key) const {
    Json s = state();
    const Json* objects = json::find(s, "objects");
    if (!objects) return Json();
    const Json* bucket = json::find(*objects, target_.bucket);
    if (!bucket) return Json();
    const Json* o = json::find(*bucket, key);
    return o ? *o : Json();
  }
  std::size_t open_uploads() const {
    Json s = state();
    const Json* u = json::find(s, "uploads");
    return u ? u->size() : 0;
  }
  // States of the session's reservations ("open", "released", ...).
  std::vector<std::string> reservation_states() const {
    std::vector<std::string> out;
    Json s = state();
    if (const Json* r = json::find(s, "reservations"))
      for (const auto& row : *r) out.push_back(json::get_string(row, "state"));
    return out;
  }

  static inline FakeBackendProcess* fake_ = nullptr;
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string token_;
  std::string workspace_id_;
  std::string session_id_;
  DriveTarget target_;
  TransferSettings settings_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<StorageContext> context_;
  std::unique_ptr<StoreClient> store_;
};

// Deterministic transcript bytes.
inline std::string transcript_bytes(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>('a' + (x >> 24) % 26);
    if (i % 97 == 96) s[i] = '\n';
  }
  return s;
}

}  // namespace korvel::testing
