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
#include "backend/http.hpp"
#include "foundation/timefmt.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "store/store_rpc.hpp"
#include "store/upload_driver.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace korvel::testing {

class FakeBackendProcess {
 public:
  FakeBackendProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/fakebackend";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto info = json::parse(line);
    if (!info) return;
    url_ = json::get_string(*info, "url");
    anon_key_ = json::get_string(*info, "anon_key");
    auto http = HttpClient::create();
    if (http) http_ = std::move(*http);
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;

  bool ok() const { return !url_.empty() && http_; }
  const std::string& url() const { return url_; }
  const std::string& anon_key() const { return anon_key_; }

  // One request; the answer's JSON (null when empty or not JSON).
  Json request(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt, const std::string& token = "",
               std::uint16_t* status = nullptr) const {
    HttpRequest r;
    r.method = method;
    r.url = url_ + path;
    if (!path.starts_with("/__fake")) r.headers.push_back({"apikey", anon_key_});
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = json::dump_compact(*body);
    }
    auto answer = http_->send(r);
    if (!answer) return Json();
    if (status) *status = answer->status;
    auto parsed = json::parse(answer->body);
    return parsed ? *parsed : Json();
  }
  Json control(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) const {
    return request(method, "/__fake" + path, body);
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string anon_key_;
  std::shared_ptr<HttpClient> http_;
};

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
    ASSERT_TRUE(fake_->ok()) << "the backend stand-in did not start";
    env_.emplace_back(std::make_unique<ScopedEnv>("KORVEL_SUPABASE_URL", fake_->url()));
    env_.emplace_back(std::make_unique<ScopedEnv>("KORVEL_ANON_KEY", fake_->anon_key()));
    env_.emplace_back(std::make_unique<ScopedEnv>("KORVEL_SUPABASE_REGION", "local"));
    env_.emplace_back(std::make_unique<ScopedEnv>("KORVEL_STORAGE_ACCESS_KEY_ID", "stub"));
    env_.emplace_back(std::make_unique<ScopedEnv>("KORVEL_STORAGE_S3_URL", fake_->url() + "/storage/v1/s3"));
    fake_->control("POST", "/reset");
    Json user = fake_->control("POST", "/users", Json{{"email", "ada@example.com"}, {"password", "pw-1234"}});
    Json grant = fake_->control("POST", "/tokens", Json{{"email", "ada@example.com"}});
    token_ = json::get_string(grant, "access_token");
    ASSERT_FALSE(token_.empty());
    Credentials c{token_, json::get_string(grant, "refresh_token"), now_unix() + 3600,
                  json::get_string(user, "id"), "ada@example.com"};
    ASSERT_TRUE(write_credentials(c));
    Json ws = rpc("korvel_create_workspace", Json{{"p_name", "acme"}});
    ASSERT_TRUE(ws.is_array() && !ws.empty()) << ws.dump();
    workspace_id_ = json::get_string(ws[0], "workspace_id");
    Json joined =
        rpc("korvel_join_channel", Json{{"p_channel_id", json::get_string(ws[0], "general_channel_id")},
                                        {"p_client", "claude-code"},
                                        {"p_vendor_session_id", "vs-1"},
                                        {"p_transcript_path", "/t/s.jsonl"}});
    ASSERT_TRUE(joined.is_array() && !joined.empty()) << joined.dump();
    session_id_ = json::get_string(joined[0], "session_id");
    target_.bucket = "store-" + workspace_id_;
    target_.workspace_id = workspace_id_;
    target_.session_id = session_id_;
    target_.transcript = home_.path() / "transcript.jsonl";
    target_.staging_dir = home_.home() / "mirror/.store" / workspace_id_ / ".staging" / session_id_;
    settings_.workers = 4;
    settings_.limits.stall_limit = std::chrono::seconds(10);
    settings_.limits.progress_tick = std::chrono::milliseconds(100);
    open_clients();
  }

  // Fresh clients with a new service state, as a new process would build.
  void open_clients() {
    auto api = new_api_client(true, new_service_state());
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
    return fake_->request("POST", "/rest/v1/rpc/" + name, params, token_);
  }
  Json state() const { return fake_->control("GET", "/state"); }
  Json requests() const { return fake_->control("GET", "/requests"); }
  void clear_requests() const { fake_->control("DELETE", "/requests"); }
  void fault(const Json& rule) const { fake_->control("POST", "/faults", rule); }
  void configure(const Json& settings) const { fake_->control("POST", "/config", settings); }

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
