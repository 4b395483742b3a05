// The Python backend stand-in (tests/fakebackend) as a child process, with
// its control API at hand.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "backend/http.hpp"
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
      std::string dir = std::string(KORVEL_SOURCE_DIR) + "/tests/fakebackend";
      ::execlp("python3", "python3", dir.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto info = json::parse(line);
    if (!info || !info->is_object()) return;
    url_ = json::get_string(*info, "url");
    anon_key_ = json::get_string(*info, "anon_key");
    http_ = *HttpClient::create();
  }
  ~FakeBackendProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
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
  pid_t pid_ = -1;
  std::string url_;
  std::string anon_key_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace korvel::testing
