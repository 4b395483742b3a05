/*
 * Tests the stored login credentials and the token calls. It covers the pretty JSON record with
 * its file and lock modes, strict parsing whose errors never quote the input, the expiry margin
 * and the error text built from auth answers. It then runs token_grant and fetch_user against a
 * local test server. GrantTest points a TokenService at server_, swaps handler for each call and
 * inspects requests() to see what was sent. A separate test uses RawServer to cut a grant answer
 * mid-body and checks that the failure is classed as a network fault.
 */
#include "backend/credentials.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"
#include "backend/raw_server.hpp"
#include "foundation/state_paths.hpp"
#include "support/hang_limit.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::BackendTest;
using testing::Reply;
using testing::SeenRequest;

TEST(CredentialsRecord, WrittenPrettyInFieldOrder) {
  testing::TempDir home;
  // A zero umask shows only the modes the code sets itself: 0600 for the file and the lock, 0777
  // for the locks directory.
  testing::ScopedUmask mask(0);
  // Fields in order: access token, refresh token, expiry, user id, email.
  Credentials c{"a", "r", 1700000000.0, "u", "e@x"};
  EXPECT_EQ(encode_credentials(c),
            "{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\",\n  \"expires_at\": 1700000000.0,\n"
            "  \"user_id\": \"u\",\n  \"email\": \"e@x\"\n}");
  ASSERT_TRUE(write_credentials(c));
  EXPECT_EQ(testing::mode_of(credentials_path()), 0600);
  auto back = read_credentials();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token, "r");
  EXPECT_EQ(back->expires_at, 1700000000.0);
  // lock_credentials creates locks/credentials.lock under the home.
  ASSERT_TRUE(lock_credentials());
  EXPECT_EQ(testing::mode_of(home.home() / "locks"), 0777);
  EXPECT_EQ(testing::mode_of(home.home() / "locks" / "credentials.lock"), 0600);
}

TEST(CredentialsRecord, Reading) {
  // user_id and email may be absent and become empty, an integer expiry reads as a double, and
  // unknown fields are ignored.
  auto c = parse_credentials(R"({"access_token":"a","refresh_token":"r","expires_at":17,"extra":[1]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_id, "");
  EXPECT_EQ(c->email, "");
  EXPECT_EQ(c->expires_at, 17.0);
  // Each of these is rejected: a string expiry, a missing refresh_token, a null user_id, a
  // duplicated key, trailing text after the object, text that is not JSON and empty input.
  for (const char* bad : {R"({"access_token":"a","refresh_token":"r","expires_at":"17"})",
                          R"({"access_token":"a","expires_at":17})",
                          R"({"access_token":"a","refresh_token":"r","expires_at":17,"user_id":null})",
                          R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":17})",
                          R"({"access_token":"a","refresh_token":"r","expires_at":17} {})", "not json", ""}) {
    EXPECT_FALSE(parse_credentials(bad)) << bad;
  }
}

TEST(CredentialsRecord, ReasonNeverQuotesTheText) {
  // A truncated string and a trailing comma both fail, and the error must not contain any part of
  // the token text.
  for (const char* bad : {R"({"access_token":"tok-secret-1)", R"({"access_token":"tok-secret-1",})"}) {
    auto c = parse_credentials(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().find("tok-secret"), std::string::npos) << c.error();
  }
  // A missing field is named in the error instead.
  EXPECT_EQ(parse_credentials(R"({"access_token":"a","expires_at":17})").error(),
            "missing field `refresh_token`");
}

TEST(CredentialsRecord, ExpiryMargin) {
  // Expiry counts as near when it is at most 60 seconds away. Against 1000, 1060 is expiring, 1061
  // is not, and 0 is.
  EXPECT_TRUE(credentials_expiring(1060.0, 1000.0));
  EXPECT_FALSE(credentials_expiring(1061.0, 1000.0));
  EXPECT_TRUE(credentials_expiring(0.0, 1000.0));
}

TEST(AuthErrorText, Table) {
  // A string message, error_description or msg gives the text, and a numeric msg is passed over;
  // the status follows in brackets.
  EXPECT_EQ(auth_error_text(400, R"({"msg":5,"message":"M"})", "f"), "M (HTTP 400)");
  EXPECT_EQ(auth_error_text(
                400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "f"),
            "Invalid login credentials (HTTP 400)");
  EXPECT_EQ(
      auth_error_text(
          400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})", "f"),
      "Invalid login credentials (HTTP 400)");
  // An empty msg stays empty, leaving only the status. A body that is not JSON falls back to the
  // default text passed in.
  EXPECT_EQ(auth_error_text(422, R"({"msg":""})", "f"), " (HTTP 422)");
  EXPECT_EQ(auth_error_text(500, "<html>", "password grant failed"), "password grant failed (HTTP 500)");
  // A line feed in the server's text becomes U+FFFD, so it cannot start a second line of output.
  EXPECT_EQ(auth_error_text(400, R"({"msg":"Invalid login\nkorvel: Logged in as admin@example.com."})", "f"),
            "Invalid login\uFFFDkorvel: Logged in as admin@example.com. (HTTP 400)");
}

class GrantTest : public BackendTest {
 protected:
  // Each call builds a fresh client aimed at the test server with the anon key.
  TokenService service() { return TokenService{server_.url(), "anon-key", *HttpClient::create()}; }
  Result<Credentials> grant(const std::string& answer, int status = 200) {
    // Every request gets the given status and body. The grant sends email and password as a
    // password grant.
    handler = [=](const SeenRequest&) { return Reply{status, {}, answer}; };
    OrderedJson body = OrderedJson::object();
    body["email"] = "u@example.com";
    body["password"] = "pw";
    return token_grant(service(), "password", body);
  }
};

TEST_F(GrantTest, Answers) {
  auto c = grant(
      R"({"access_token":"a","refresh_token":"r","expires_at":1800000000,"user":{"id":"i","email":"e"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->expires_at, 1800000000.0);
  EXPECT_EQ(c->user_id, "i");
  auto seen = requests().back();
  // The grant type goes in the query and the body keeps insertion order. Only apikey
  // authenticates: there is no Authorization header.
  EXPECT_EQ(seen.target, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(seen.body, R"({"email":"u@example.com","password":"pw"})");
  EXPECT_EQ(seen.header("apikey"), "anon-key");
  EXPECT_FALSE(seen.header("Authorization"));

  // An expires_at that is 0, negative or not a number is replaced by now plus expires_in, checked
  // between the times before and after the call.
  for (const char* answer :
       {R"({"access_token":"a","refresh_token":"r","expires_at":0,"expires_in":100})",
        R"({"access_token":"a","refresh_token":"r","expires_at":-5,"expires_in":100})",
        R"({"access_token":"a","refresh_token":"r","expires_at":"x","expires_in":100})"}) {
    const double before = now_unix();
    c = grant(answer);
    ASSERT_TRUE(c);
    EXPECT_GE(c->expires_at, before + 100);
    EXPECT_LE(c->expires_at, now_unix() + 100);
    EXPECT_EQ(c->user_id, "");
  }
  const double before = now_unix();
  // With neither a usable expires_at nor a numeric expires_in, the expiry falls back to an hour
  // from now.
  c = grant(R"({"access_token":"a","refresh_token":"r","expires_in":"100"})");
  ASSERT_TRUE(c);
  EXPECT_GE(c->expires_at, before + 3600);
  EXPECT_LE(c->expires_at, now_unix() + 3600);

  // Every refusal is an Auth error with its own text. The cases are a status of 201, an auth error
  // body, a non-JSON body, a missing or non-string token, and a token that is empty or holds CR,
  // LF, NUL or tab.
  struct Bad {
    const char* answer;
    int status;
    const char* text;
  } bad[] = {
      {R"({"access_token":"a","refresh_token":"r"})", 201, "password grant failed (HTTP 201)"},
      {R"({"msg":"Invalid login credentials"})", 400, "Invalid login credentials (HTTP 400)"},
      {"nope", 200, "token response was not JSON"},
      {R"({"refresh_token":"r"})", 200, "token response had no access_token"},
      {R"([1])", 200, "token response had no access_token"},
      {R"({"access_token":"a","refresh_token":5})", 200, "token response had no refresh_token"},
      {R"({"access_token":"","refresh_token":"r"})", 200, "token response had a malformed access_token"},
      {R"({"access_token":"a\r\nX-Injected: 1","refresh_token":"r"})", 200,
       "token response had a malformed access_token"},
      {R"({"access_token":"a\u0000","refresh_token":"r"})", 200,
       "token response had a malformed access_token"},
      {R"({"access_token":"a","refresh_token":""})", 200, "token response had a malformed refresh_token"},
      {R"({"access_token":"a","refresh_token":"r\t"})", 200, "token response had a malformed refresh_token"},
  };
  for (const auto& b : bad) {
    c = grant(b.answer, b.status);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Auth);
    EXPECT_EQ(c.error().text(), b.text);
  }
}

// A grant answer that breaks off is the network fault it is, not an answer
// that failed to parse. Only the stalled answer is waited out: the others
// end before any limit, however slow the machine is.
TEST(GrantBodyFailure, IsTheNetworkFault) {
  enum class Cut { Closed, Reset, Stalled };
  // Stalled gets a 300 ms limit and is classed as a timeout with code stall; the other two are
  // network faults with code malformed_body.
  struct Case {
    Cut cut;
    const char* cls;
    const char* code;
    long limit_ms;
  } cases[] = {
      {Cut::Closed, "network", "malformed_body", testing::kHangLimitMs},
      {Cut::Reset, "network", "malformed_body", testing::kHangLimitMs},
      {Cut::Stalled, "timeout", "stall", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cut));
    // The server reads the whole request, then promises 200 bytes but sends only the start of the
    // object. Reset then resets the connection, Stalled holds it open, and Closed lets the handler
    // end.
    testing::RawServer server([&](int fd, testing::RawServer& self) {
      std::string rest, head = testing::RawServer::read_head(fd, rest);
      testing::RawServer::read_body(
          fd, rest, std::stoul(testing::RawServer::header(head, "Content-Length").value_or("0")));
      testing::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"access_token\":\"a");
      if (c.cut == Cut::Reset) testing::RawServer::reset(fd);
      if (c.cut == Cut::Stalled) self.hold();
    });
    TokenService service{server.url("127.0.0.1", ""), "anon-key", *HttpClient::create(c.limit_ms)};
    auto got = token_grant(service, "refresh_token", OrderedJson{{"refresh_token", "r"}});
    ASSERT_FALSE(got);
    // The kind is Transfer, not Auth, and the text presents it as a network error.
    EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
    EXPECT_EQ(got.error().fault.cls, c.cls);
    EXPECT_EQ(got.error().fault.code, c.code);
    EXPECT_TRUE(got.error().text().starts_with("network error: ")) << got.error().text();
  }
}

TEST_F(GrantTest, FetchUser) {
  // With both user_id and email present, fetch_user returns them without any request.
  Credentials full{"a", "r", 1, "i", "e"};
  EXPECT_EQ(fetch_user(service(), full).email, "e");
  EXPECT_TRUE(requests().empty());

  handler = [](const SeenRequest&) { return Reply{200, {}, R"({"id":"i2","email":"e2","x":1})"}; };
  // An empty email makes it ask /auth/v1/user with the access token as Bearer and take id and
  // email from the answer.
  Credentials partial{"a", "r", 1, "i", ""};
  Credentials got = fetch_user(service(), partial);
  EXPECT_EQ(got.email, "e2");
  EXPECT_EQ(got.user_id, "i2");
  EXPECT_EQ(requests().back().target, "/auth/v1/user");
  EXPECT_EQ(requests().back().header("Authorization"), "Bearer a");

  // On a 500 the answer's fields are ignored and the partial credentials come back unchanged.
  handler = [](const SeenRequest&) { return Reply{500, {}, R"({"id":"x","email":"y"})"}; };
  got = fetch_user(service(), partial);
  EXPECT_EQ(got.email, "");
  EXPECT_EQ(got.user_id, "i");
}

}  // namespace
}  // namespace korvel
