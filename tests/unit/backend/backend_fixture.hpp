// A state home, a scripted backend on 127.0.0.1 and the settings that
// point the client at it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "backend/api.hpp"
#include "backend/test_server.hpp"
#include "foundation/files.hpp"
#include "foundation/timefmt.hpp"
#include "support/temp_home.hpp"

namespace korvel::testing {

// The answer function: tests replace it while the server thread may be
// about to call it, so each side holds the lock (a request sent from a
// forked child gives the two threads no other ordering).
class HandlerSlot {
 public:
  using Fn = std::function<Reply(const SeenRequest&)>;
  HandlerSlot& operator=(Fn fn) {
    std::lock_guard g(mu_);
    fn_ = std::move(fn);
    return *this;
  }
  Reply operator()(const SeenRequest& r) const {
    Fn fn;
    {
      std::lock_guard g(mu_);
      fn = fn_;
    }
    return fn(r);
  }

 private:
  mutable std::mutex mu_;
  Fn fn_ = [](const SeenRequest&) { return Reply{}; };
};

class BackendTest : public ::testing::Test {
 protected:
  BackendTest()
      : server_([this](const SeenRequest& r) { return handler(r); }),
        url_env_("KORVEL_SUPABASE_URL", server_.url()),
        key_env_("KORVEL_ANON_KEY", "anon-key") {}

  // Every answer goes through here; tests replace it.
  HandlerSlot handler;

  std::vector<SeenRequest> requests() const { return server_.requests(); }

  static Credentials creds(std::string token = "tok", double expires_in = 3600, std::string user = "u1") {
    return Credentials{std::move(token), "ref", now_unix() + expires_in, std::move(user), "u@example.com"};
  }
  void sign_in(const Credentials& c) { ASSERT_TRUE(write_credentials(c)); }

  ApiClient client(SignIn sign_in = SignIn::Required) {
    auto c = new_api_client(sign_in, new_service_state());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(*c);
  }

  // A token grant answer with fresh tokens.
  static Reply grant_reply(const std::string& token, double expires_in = 3600) {
    Json body{{"access_token", token},
              {"refresh_token", "ref-" + token},
              {"expires_in", expires_in},
              {"user", {{"id", "u1"}, {"email", "u@example.com"}}}};
    return Reply{200, {}, json::dump_compact(body)};
  }

  TempDir home_;
  TestServer server_;
  ScopedEnv url_env_;
  ScopedEnv key_env_;
};

}  // namespace korvel::testing
