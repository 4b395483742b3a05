// The Python backend stand-in (tests/fakebackend) as a child process, with
// its control API at hand.
#pragma once

#include <string>

#include "backend/http.hpp"
#include "backend/transport_support.hpp"
#include "support/hang_limit.hpp"
#include "util/json.hpp"

namespace korvel::testing {

class FakeBackendProcess {
 public:
  FakeBackendProcess()
      : child_({"python3", std::string(KORVEL_SOURCE_DIR) + "/tests/fakebackend", "--port", "0"}) {
    auto info = json::parse(child_.line());
    if (!info || !info->is_object()) return;
    url_ = json::get_string(*info, "url");
    anon_key_ = json::get_string(*info, "anon_key");
    // Seeding objects sends their bytes, many MiB of them, in one call.
    http_ = *HttpClient::create(kHangLimitMs);
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;

  bool running() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& anon_key() const { return anon_key_; }

  // One call; the parsed JSON answer (null when not JSON).
  Json call(const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt, const std::string& token = "") {
    HttpRequest request;
    request.method = method;
    request.url = url_ + path;
    request.headers.push_back({"apikey", anon_key_});
    if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
    if (body) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump_compact(*body);
    }
    auto sent = http_->send(request);
    if (!sent) return Json(nullptr);
    last_status = sent->status;
    auto parsed = json::parse(sent->body);
    return parsed ? *parsed : Json(nullptr);
  }

  // A user with a fresh access token.
  std::string token_for(const std::string& email) {
    call("POST", "/__fake/users", Json{{"email", email}, {"password", "secret-pass"}});
    Json grant = call("POST", "/__fake/tokens", Json{{"email", email}});
    return json::get_string(grant, "access_token");
  }

  std::uint16_t last_status = 0;

 private:
  AnnouncingChild child_;
  std::string url_;
  std::string anon_key_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace korvel::testing
