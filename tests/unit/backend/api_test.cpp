/*
 * Drives the HTTP client and the API client against the fixture's scripted loopback server: each
 * test sets `handler` to choose the answers and reads `requests()` to see what arrived. The first
 * tests use HttpClient alone, covering status and headers, bodies that break off or pass
 * kAnswerBodyCap, time limits, redirects kept within one origin, refused headers and sharing one
 * client between threads. The rest sign in through the fixture and go through call_rpc,
 * select_rows and current_access_token. They cover how answers become Json or errors, when tokens
 * are refreshed, saved or adopted from the credentials file, and how a cooldown file stops
 * requests. Request counts accumulate over a whole test, so later checks include the requests made
 * by earlier steps.
 */
#include "backend/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backend/backend_fixture.hpp"
#include "backend/error_text.hpp"
#include "backend/raw_server.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "support/child.hpp"
#include "support/hang_limit.hpp"

namespace korvel {
namespace {

using testing::BackendTest;
using testing::Reply;
using testing::SeenRequest;

class ApiTest : public BackendTest {};

TEST_F(ApiTest, HttpClientAnswersAndFailures) {
  handler = [](const SeenRequest& r) {
    // The trailing true makes the reply break its body off after these bytes; the malformed_body
    // check below relies on that.
    if (r.target == "/cut") return Reply{200, {}, "{\"a\":", true};
    if (r.target == "/close") return Reply{0, {}, "", false, true};
    // The Retry-After value has spaces around it, and the lookup below uses lower case, so the
    // check proves both trimming and case-insensitive names.
    return Reply{201, {{"Retry-After", " 7 "}, {"X-Two", "a"}}, "body:" + r.method + ":" + r.body};
  };
  auto http = *HttpClient::create();
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url() + "/x";
  req.body = "hello";
  auto got = http->send(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "body:POST:hello");
  EXPECT_EQ(got->header("retry-after"), "7");
  EXPECT_FALSE(got->body_failure);
  auto seen = requests().back();
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_FALSE(seen.header("User-Agent"));
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_FALSE(seen.header("Expect"));

  req = HttpRequest{};
  req.url = server_.url() + "/cut";
  got = http->send(req);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->body_failure);
  EXPECT_EQ(got->status, 200);
  // A cut body still yields an answer with its status; the failure sits in body_failure, and
  // network_fault maps it to malformed_body.
  EXPECT_EQ(network_fault(*got->body_failure, false).code, "malformed_body");

  req.url = server_.url() + "/close";
  got = http->send(req);
  ASSERT_FALSE(got);
  Fault f = network_fault(got.error(), false);
  EXPECT_EQ(f.cls, "network");
  EXPECT_EQ(f.code, "reset");
  EXPECT_TRUE(f.message.starts_with("network error: ")) << f.message;

  // Connecting to port 1 on loopback fails before any answer, and that failure maps to the network
  // class with no code.
  req.url = "http://127.0.0.1:1/x";
  got = http->send(req);
  ASSERT_FALSE(got);
  f = network_fault(got.error(), false);
  EXPECT_EQ(f.cls, "network");
  EXPECT_EQ(f.code, std::nullopt);

  // Only HTTP and HTTPS are spoken: a file URL reads nothing.
  std::ofstream(home_.path() / "local.json") << "[]";
  req.url = "file://" + (home_.path() / "local.json").string();
  got = http->send(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(network_fault(got.error(), false).cls, "network");
}

// Redirects are followed only to the request's own origin, so its keys and
// tokens never reach another server.
TEST_F(ApiTest, HttpClientFollowsRedirectsWithinItsOrigin) {
  // A second server on its own port counts as another origin; its requests() must stay empty for
  // the test to pass.
  testing::TestServer elsewhere([](const SeenRequest&) { return Reply{200, {}, "leaked"}; });
  std::string other = elsewhere.url();
  handler = [other](const SeenRequest& r) {
    // A 307 keeps the method and body, so the final answer echoes POST, b and the apikey header.
    if (r.target == "/keep") return Reply{307, {{"Location", "/final"}}, "hop"};
    // After a 302 the request goes on as GET with no body, yet the apikey header is still sent
    // because the target stays on the same origin.
    if (r.target == "/get") return Reply{302, {{"Location", "/final"}}, "hop"};
    if (r.target == "/away") return Reply{302, {{"Location", other + "/final"}}, "moved"};
    // Each hop appends an x, so no target repeats and only the redirect count can end the chain.
    if (r.target.starts_with("/loop")) return Reply{302, {{"Location", r.target + "x"}}, ""};
    return Reply{200, {}, r.method + ":" + r.body + ":" + r.header("apikey").value_or("")};
  };
  auto http = *HttpClient::create();
  HttpRequest req;
  req.method = "POST";
  req.body = "b";
  req.headers = {{"apikey", "k"}};
  req.url = server_.url() + "/keep";
  auto got = http->send(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "POST:b:k");

  req.url = server_.url() + "/get";
  got = http->send(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "GET::k");

  req.url = server_.url() + "/away";
  got = http->send(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  EXPECT_TRUE(elsewhere.requests().empty());

  req.url = server_.url() + "/loop";
  got = http->send(req);
  ASSERT_FALSE(got);
  // Earlier steps made 5 requests: /keep and /final, /get and /final, and /away alone. The loop
  // adds 1 plus 10 followed redirects; the 11th redirect is refused and send fails.
  EXPECT_EQ(requests().size(), 5u + 11u);  // the first request and 10 redirects
}

// An answer body is held up to the cap and no further: past it, the body
// breaks off as a malformed one, whatever the server goes on sending. Two
// 16 MiB answers can outlast the client's default limit on loaded cores
// under a sanitizer, so the client waits as long as only a hang would.
TEST_F(ApiTest, HttpClientCapsTheAnswerBody) {
  handler = [](const SeenRequest& r) {
    // /at answers exactly kAnswerBodyCap bytes and /over answers one byte more, so the check lands
    // on both sides of the cap.
    return Reply{200, {}, std::string(kAnswerBodyCap + (r.target == "/over" ? 1 : 0), 'x')};
  };
  auto http = *HttpClient::create(testing::kHangLimitMs);
  HttpRequest req;
  req.url = server_.url() + "/at";
  auto got = http->send(req);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->body_failure);
  EXPECT_EQ(got->body.size(), kAnswerBodyCap);

  req.url = server_.url() + "/over";
  got = http->send(req);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->body_failure);
  // The capacity check shows the client never grew its buffer past the cap, not merely that it cut
  // the string afterwards.
  EXPECT_LE(got->body.capacity(), kAnswerBodyCap);
  Fault f = network_fault(*got->body_failure, false);
  EXPECT_EQ(f.message, "network error: response body larger than 16 MiB");
  EXPECT_EQ(f.cls, "network");
  EXPECT_EQ(f.code, "malformed_body");
}

// The time limit holds for the whole answer: a body that never ends, one
// byte at a time, ends at the limit.
TEST_F(ApiTest, HttpClientLimitHoldsForATricklingBody) {
  testing::RawServer trickle([](int fd, testing::RawServer& server) {
    std::string rest;
    testing::RawServer::read_head(fd, rest);
    testing::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    // At one byte per 20 ms, the declared 1,000,000 bytes would take about 20,000 s. Only a limit
    // on the whole answer can end this within the 300 ms client limit below. The loop stops once
    // the server is stopping or a send fails.
    while (!server.stopping() && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto http = *HttpClient::create(300);
  HttpRequest req;
  req.url = trickle.url();
  auto got = http->send(req);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->body_failure);
  EXPECT_TRUE(got->body_failure->timed_out);
  // With its second argument true, network_fault maps this timed-out body failure to the stall
  // code.
  EXPECT_EQ(network_fault(*got->body_failure, true).code, "stall");
}

// A header value that would end its line is never sent: nothing reaches
// the server.
TEST_F(ApiTest, HttpClientRefusesHeadersThatBreakTheirLine) {
  auto http = *HttpClient::create();
  // Five refused headers follow: a value with CRLF and a second header, a trailing LF, an embedded
  // NUL (the three-byte string keeps it), a name with a space, and an empty name.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer a\r\nX-Injected: 1"},
                                                        {"apikey", "k\n"},
                                                        {"apikey", std::string("k\0x", 3)},
                                                        {"Bad Name", "v"},
                                                        {"", "v"}}) {
    HttpRequest req;
    req.url = server_.url() + "/x";
    req.headers = {{name, value}};
    auto got = http->send(req);
    ASSERT_FALSE(got) << name;
    // Each error names the header, and the empty name leaves the message ending in a space.
    EXPECT_EQ(got.error().description, "cannot build the request: invalid header " + name);
  }
  EXPECT_TRUE(requests().empty());
}

// Four threads make five requests each through the same client. Each answer echoes its own target,
// so a reply handed to the wrong request would keep good below 20.
TEST_F(ApiTest, OneClientServesSeveralThreads) {
  handler = [](const SeenRequest& r) { return Reply{200, {}, r.target}; };
  auto http = *HttpClient::create();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        req.url = server_.url() + "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto got = http->send(req);
        if (got && got->body == "/t" + std::to_string(t) + "/" + std::to_string(i)) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 20);
}

TEST_F(ApiTest, RpcRequestShapeAndBodies) {
  sign_in(creds());
  std::string answer;
  int status = 200;
  handler = [&](const SeenRequest&) { return Reply{status, {}, answer}; };
  ApiClient c = client();

  answer = R"([{"workspace_id":"w"}])";
  // The arguments are built as p_b then p_a, but the body check expects p_a first: the serialized
  // object is in key order, not insertion order.
  auto got = call_rpc(c, "korvel_x", Json{{"p_b", 1}, {"p_a", "x"}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0]["workspace_id"], "w");
  SeenRequest seen = requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/rest/v1/rpc/korvel_x");
  EXPECT_EQ(seen.body, R"({"p_a":"x","p_b":1})");
  EXPECT_EQ(seen.header("apikey"), "anon-key");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  // An empty body, or one of only whitespace, becomes a null result rather than a parse error.
  for (std::string empty : {"", " \n\t "}) {
    answer = empty;
    got = call_rpc(c, "f", Json::object());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_null());
  }
  // A 204 with no body is also null. A non-JSON 200 body is an error, a 304 is an Api error, and a
  // 403 becomes Denied with the message, status and code joined in the text.
  status = 204;
  answer = "";
  EXPECT_TRUE(call_rpc(c, "f", Json::object())->is_null());
  status = 200;
  answer = "<html>";
  EXPECT_EQ(call_rpc(c, "f", Json::object()).error().text(), "rpc response was not JSON");
  status = 304;
  EXPECT_EQ(call_rpc(c, "f", Json::object()).error().kind, ErrorKind::Api);
  status = 403;
  answer = R"({"message":"no","code":"42501"})";
  auto denied = call_rpc(c, "f", Json::object());
  EXPECT_EQ(denied.error().kind, ErrorKind::Denied);
  EXPECT_EQ(denied.error().text(), "no (HTTP 403) [code 42501]");
}

TEST_F(ApiTest, SelectBodies) {
  sign_in(creds());
  std::string answer;
  handler = [&](const SeenRequest&) { return Reply{200, {}, answer}; };
  ApiClient c = client();
  answer = R"({"id":"a"})";
  // The query pairs are encoded in order, with the comma as %2C and the space as +. A single
  // object answer still counts as one row.
  auto rows = select_rows(c, "workspaces", {{"select", "id,name"}, {"name", "eq.a b"}});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(requests().back().target, "/rest/v1/workspaces?select=id%2Cname&name=eq.a+b");
  EXPECT_EQ(requests().back().method, "GET");
  answer = "[]";
  EXPECT_TRUE(select_rows(c, "t", {})->empty());
  answer = "";
  // Unlike call_rpc, select_rows treats an empty body as an error, not as an empty result.
  EXPECT_EQ(select_rows(c, "t", {}).error().text(), "select response was not JSON");
}

TEST_F(ApiTest, CutSuccessfulBodyIsNetworkFault) {
  sign_in(creds());
  handler = [](const SeenRequest&) { return Reply{200, {}, "[1,", true}; };
  ApiClient c = client();
  auto got = call_rpc(c, "f", Json::object());
  ASSERT_FALSE(got);
  // A 2xx answer that breaks off is a Transfer error carrying malformed_body, not a JSON parse
  // error.
  EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(got.error().fault.code, "malformed_body");
  // A refused answer whose body breaks off counts as empty.
  handler = [](const SeenRequest&) { return Reply{400, {}, R"({"message":)", true}; };
  got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().text(), "request failed (HTTP 400)");
}

TEST_F(ApiTest, NotLoggedInSendsNothing) {
  // With SignIn::Optional the client is built without credentials, and each call then fails before
  // sending; with SignIn::Required, construction itself fails.
  ApiClient c = client(SignIn::Optional);
  auto got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::NotLoggedIn);
  EXPECT_EQ(got.error().text(), "Not logged in. Run `korvel login` first.");
  EXPECT_TRUE(requests().empty());
  auto required = new_api_client(SignIn::Required, new_service_state());
  EXPECT_EQ(required.error().kind, ErrorKind::NotLoggedIn);

  // A cooldown in force comes first.
  Cooldown cd{now_unix() + 100, "backoff", 429, 1, now_unix()};
  ASSERT_TRUE(write_file_atomic(cooldown_path(), encode_cooldown(cd), 0600));
  got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
}

TEST_F(ApiTest, Unauthorized401RefreshesOnceAndResends) {
  sign_in(creds("old"));
  int rpc_calls = 0;
  // Requests here arrive in this order: the RPC with the old token, the refresh grant, then the
  // RPC with the new token. That order is why requests()[1] is the grant.
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/auth/v1/token")) return grant_reply("new");
    ++rpc_calls;
    if (r.header("Authorization") == "Bearer old")
      return Reply{401, {}, R"({"message":"JWT expired","code":"PGRST303"})"};
    return Reply{200, {}, "[]"};
  };
  ApiClient c = client();
  auto got = call_rpc(c, "f", Json::object());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(rpc_calls, 2);
  // The new token is both written to the credentials file and placed in the client's own copy.
  EXPECT_EQ(read_credentials()->access_token, "new");
  EXPECT_EQ(c.credentials->access_token, "new");
  auto grant = requests()[1];
  EXPECT_EQ(grant.target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(grant.body, R"({"refresh_token":"ref"})");
  // The grant carries the stored refresh token in its body and sends no Authorization header.
  EXPECT_FALSE(grant.header("Authorization"));

  // A second 401 after the refresh is Denied with the second answer's text.
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/auth/v1/token")) return grant_reply("newer");
    return Reply{401, {}, R"({"message":"still no"})"};
  };
  // Only one refresh is tried per call: the second 401 is reported as Denied rather than starting
  // another grant.
  got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::Denied);
  EXPECT_EQ(got.error().text(), "still no (HTTP 401)");
}

TEST_F(ApiTest, ExpiringTokenRefreshedBeforeUse) {
  // A token with 60 s left is refreshed before the RPC is sent, so only two requests arrive: the
  // grant and the RPC with the new token.
  sign_in(creds("old", 60));
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/auth/v1/token")) return grant_reply("new");
    return Reply{200, {}, "[]"};
  };
  ApiClient c = client();
  ASSERT_TRUE(call_rpc(c, "f", Json::object()));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].header("Authorization"), "Bearer new");
  auto stored = read_credentials();
  // The saved pair comes from the grant answer (refresh token ref-new), and the email survives the
  // rewrite.
  EXPECT_EQ(stored->refresh_token, "ref-new");
  EXPECT_EQ(stored->email, "u@example.com");
}

TEST_F(ApiTest, RefreshAdoptsAnotherProcessesToken) {
  sign_in(creds("old", 10));
  ApiClient c = client();
  // The client holds a token with 10 s left, but the file now holds a token for the same user with
  // an hour left. That token is used as it stands, without spending a refresh token.
  sign_in(creds("theirs", 3600));  // another process refreshed meanwhile
  handler = [](const SeenRequest&) { return Reply{200, {}, "[]"}; };
  ASSERT_TRUE(call_rpc(c, "f", Json::object()));
  ASSERT_EQ(requests().size(), 1u);  // no grant
  EXPECT_EQ(requests()[0].header("Authorization"), "Bearer theirs");

  // Another user's sign-in is not adopted.
  sign_in(creds("mine", 10, "u1"));
  ApiClient d = client();
  // When the file now belongs to another user, the call fails as NotLoggedIn rather than using
  // their token.
  sign_in(creds("other", 3600, "u2"));
  auto got = call_rpc(d, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::NotLoggedIn);
  EXPECT_EQ(got.error().text(), "Korvel login changed while this command was running; retry the command.");
}

// Two grants in the same second give the same access token with different
// refresh tokens: the second process adopts the first one's pair instead of
// spending its own refresh token again.
TEST_F(ApiTest, RefreshAdoptsAPairWhoseAccessTokenIsUnchanged) {
  sign_in(creds("same", 10));
  ApiClient c = client();
  Credentials theirs = creds("same", 10);
  theirs.refresh_token = "ref-theirs";
  sign_in(theirs);  // another process refreshed within the same second
  // The server refuses any refresh token but ref-theirs, so a single successful request with that
  // body proves the file's newer pair was used instead of the client's own.
  handler = [](const SeenRequest& r) {
    if (r.body.find("ref-theirs") == std::string::npos)
      return Reply{400, {}, R"({"code":400,"error_code":"refresh_token_already_used","msg":"Already Used"})"};
    return grant_reply("next");
  };
  auto token = current_access_token(c);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "next");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].body, R"({"refresh_token":"ref-theirs"})");
}

TEST_F(ApiTest, RefreshFailureAndVanishedFile) {
  sign_in(creds("old", 10));
  handler = [](const SeenRequest&) {
    return Reply{
        400, {}, R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token"})"};
  };
  ApiClient c = client();
  auto got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::NotLoggedIn);
  // A refused refresh turns into NotLoggedIn, and the text carries the grant's msg field and
  // status.
  EXPECT_EQ(
      got.error().text(),
      "Session expired and refresh failed (Invalid Refresh Token (HTTP 400)). Run `korvel login` again.");

  std::filesystem::remove(credentials_path());
  got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().text(), "Not logged in. Run `korvel login` first.");
  // Once the file is gone, the call reports not logged in even though the client still holds its
  // in-memory credentials.
  EXPECT_TRUE(c.credentials);
}

TEST_F(ApiTest, RefreshDuringResetIsKeptInMemoryOnly) {
  sign_in(creds("old", 10));
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/auth/v1/token")) return grant_reply("new");
    return Reply{200, {}, "[]"};
  };
  ApiClient c = client();
  // A reset.json in the lifecycle directory is enough here for the refreshed token to stay in
  // memory while the file keeps the old one.
  std::filesystem::create_directories(home_.home() / "lifecycle");
  std::ofstream(home_.home() / "lifecycle" / "reset.json") << "{}";
  ASSERT_TRUE(call_rpc(c, "f", Json::object()));
  EXPECT_EQ(c.credentials->access_token, "new");
  EXPECT_EQ(read_credentials()->access_token, "old");
}

// The refresh token is spent once the grant answers, so tokens that cannot
// be saved still serve the running command.
TEST_F(ApiTest, UnsavedRefreshStillServesTheCommand) {
  sign_in(creds("old", 10));
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/auth/v1/token")) return grant_reply("new");
    return Reply{200, {}, "[]"};
  };
  ASSERT_TRUE(lock_credentials());
  ASSERT_TRUE(enter_admission_in(home_.home()));
  // Under root, the home is handed to uid and gid 65534 and the child drops to them. Otherwise the
  // 0500 mode below would not stop root from writing the refreshed tokens.
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(home_.path().c_str(), nobody, nobody), 0);
  }
  // Each failing step returns its own status from 10 to 13, so the expectation below shows which
  // one failed.
  int status = testing::run_in_child([&] {
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 10;
    std::filesystem::permissions(home_.home(), std::filesystem::perms(0500));
    ApiClient c = client();
    auto rows = call_rpc(c, "f", Json::object());
    if (!rows) return 11;
    if (c.credentials->access_token != "new") return 12;
    if (read_credentials()->access_token != "old") return 13;
    return 0;
  });
  // Write permission is restored in the parent, since the child's change to the mode outlives it.
  std::filesystem::permissions(home_.home(), std::filesystem::perms(0700));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].header("Authorization"), "Bearer new");
}

TEST_F(ApiTest, CooldownFromRetryAfterBlocksTheNextRequest) {
  sign_in(creds());
  handler = [](const SeenRequest&) {
    // A 429 with Retry-After of 120 s writes a cooldown file with source retry_after, a count of 1
    // and status 429, ending 120 s after the answer.
    return Reply{429, {{"Retry-After", "120"}}, R"({"message":"slow down"})"};
  };
  ApiClient c = client();
  double before = now_unix();
  auto got = call_rpc(c, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(got.error().text(), "slow down (HTTP 429)");
  EXPECT_EQ(got.error().fault.code, "429");
  auto cd = read_cooldown();
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->source, "retry_after");
  EXPECT_EQ(cd->consecutive, 1u);
  EXPECT_EQ(cd->status, 429);
  EXPECT_GE(cd->until_unix, before + 120);
  EXPECT_LE(cd->until_unix, now_unix() + 120);
  // The cooldown file is written with mode 0600.
  EXPECT_EQ(testing::mode_of(cooldown_path()), 0600);

  ApiClient d = client();
  // A fresh client reads the cooldown file and fails with the until time in its text; the count of
  // 1 proves nothing was sent.
  got = call_rpc(d, "f", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
  EXPECT_TRUE(got.error().text().starts_with("service cooldown in force until ")) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(" (retry_after, HTTP 429); nothing is requested before then"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ApiTest, StorageContextRpc) {
  sign_in(creds());
  handler = [](const SeenRequest& r) {
    if (r.target == "/rest/v1/rpc/bad") return Reply{401, {}, R"({"message":"expired"})"};
    return Reply{200, {}, R"({"ok":true})"};
  };
  ApiClient c = client();
  // The storage context keeps the client's current token, and rpc_with_context sends it as the
  // bearer.
  auto ctx = storage_context(c);
  ASSERT_TRUE(ctx);
  auto got = rpc_with_context(*ctx, "good", Json{{"p_x", 1}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ok"], true);
  EXPECT_EQ(requests().back().header("Authorization"), "Bearer tok");
  got = rpc_with_context(*ctx, "bad", Json::object());
  EXPECT_EQ(got.error().kind, ErrorKind::Denied);
  // A 401 through the context becomes Denied with no refresh or resend, so only the two RPC
  // requests arrive.
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace korvel
