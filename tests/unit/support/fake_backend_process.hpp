// The Python backend stand-in (tests/fakebackend) in a child process, for
// C++ tests and benchmarks: a signed-in member of one workspace whose store
// bucket objects can be seeded, faults injected and requests read back.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/http.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace korvel::testing {

// Owns the fake backend child process. The constructor starts it and reads its first line of
// stdout; the destructor signals it and reaps it. Every other method is an HTTP call through one
// shared client, either to the /__fake control paths or, via storage(), to the backend itself.
class FakeBackendProcess {
 public:
  explicit FakeBackendProcess(const std::string& source_dir) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // The child's stdout goes into the pipe. The parent learns the url and anon key only from the
    // JSON line the script prints, since the port passed is 0.
    pid_ = ::fork();
    if (pid_ == 0) {
#ifdef __linux__
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
#endif
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // The script path is relative to the source directory passed in. If execl returns, python3
      // did not start, and _exit(127) ends the child without running the parent's destructors or
      // exit handlers.
      std::string script = source_dir + "/tests/fakebackend";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto info = json::parse(line);
    if (!info) throw std::runtime_error("fake backend did not start: " + line);
    url_ = json::get_string(*info, "url");
    anon_key_ = json::get_string(*info, "anon_key");
    // One client with a 120 s limit serves the control calls and is shared with every
    // StorageContext from storage().
    auto http = HttpClient::create(120'000);
    if (!http) throw std::runtime_error("http client");
    http_ = *http;
  }
  ~FakeBackendProcess() {
    // Only a started child is signalled. waitpid reaps it so that it leaves no zombie. Copying is
    // deleted because two owners would signal and reap the same pid.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;

  const std::string& url() const { return url_; }
  const std::string& anon_key() const { return anon_key_; }
  const std::shared_ptr<HttpClient>& http() const { return http_; }

  // A control call; the parsed answer.
  Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) const {
    HttpRequest request;
    request.method = method;
    request.url = url_ + "/__fake" + path;
    // A GET goes without a body; every other method sends the JSON body, an empty object by
    // default.
    if (method != "GET") {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump_compact(body);
    }
    auto answer = http_->send(request);
    // A failed exchange or a non-JSON answer throws. An answer that parses is returned as it is,
    // whatever its HTTP status.
    if (!answer) throw std::runtime_error("control call failed: " + answer.error().description);
    auto parsed = json::parse(answer->body);
    if (!parsed) throw std::runtime_error("control answer not JSON: " + answer->body);
    return *parsed;
  }

  void reset() const { control("POST", "/reset"); }

  // A user who is a member of workspace "ws-1" with store bucket
  // "store-ws-1"; gives the user's access token.
  std::string member_token() const {
    // The user is created first because the membership row needs the user's id. Then the workspace
    // and membership are seeded in one state call, and the token is granted with the same email
    // and password.
    Json user = control("POST", "/users", {{"email", "ada@example.com"}, {"password", "pw"}});
    std::string user_id = json::get_string(user, "id");
    control("POST", "/state",
            {{"tables",
              {{"workspaces", Json::array({{{"id", "ws-1"},
                                            {"name", "acme"},
                                            {"owner_user_id", user_id},
                                            {"frozen_at", nullptr},
                                            {"deleting_at", nullptr},
                                            {"store_bucket_id", "store-ws-1"}}})},
               {"workspace_members",
                Json::array({{{"workspace_id", "ws-1"}, {"user_id", user_id}, {"role", "owner"}}})}}}});
    Json grant = control("POST", "/tokens", {{"email", "ada@example.com"}, {"password", "pw"}});
    return json::get_string(grant, "access_token");
  }

  void put_object(const std::string& bucket, const std::string& key, const std::string& data) const {
    // Seeds one object in the bucket, sending its bytes base64-encoded.
    control("POST", "/state",
            {{"objects",
              Json::array({{{"bucket", bucket}, {"key", key}, {"data_b64", encoding::base64(data)}}})}});
  }

  void add_fault(const Json& rule) const { control("POST", "/faults", rule); }

  // The logged requests whose path contains the text.
  std::vector<Json> requests_to(const std::string& text) const {
    std::vector<Json> out;
    // Each call fetches the whole request log and filters it by substring, so a short text also
    // matches every longer path that contains it.
    for (const Json& r : control("GET", "/requests"))
      if (json::get_string(r, "path").find(text) != std::string::npos) out.push_back(r);
    return out;
  }

  StorageContext storage(const std::string& token) const {
    // Each call gives a context with its own new service state, but all of them share one HTTP
    // client.
    return StorageContext{url_, anon_key_, token, http_, new_service_state()};
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string anon_key_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace korvel::testing
