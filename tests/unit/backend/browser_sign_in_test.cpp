/*
 * Tests the pieces of browser sign-in: the PKCE verifier, challenge and authorize URL; parsing of
 * the callback request head and query; and the fixed HTTP answers. It then tests answer_request
 * over a socketpair and wait_for_callback over real loopback listeners. There, other paths, slow
 * clients, connection limits and the overall deadline decide when the wait ends. Last, it checks
 * the code exchange against the fixture's scripted server. Listener binds its own port, so no test
 * needs the fixed callback port named in the authorize URL.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backend/backend_fixture.hpp"
#include "backend/browser_sign_in.hpp"
#include "backend/callback_listener.hpp"
#include "util/digest.hpp"
#include "util/encoding.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Pkce, VerifierAndChallenge) {
  PkcePair a = make_pkce_pair();
  ASSERT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // SHA-256 yields 32 bytes, and base64url without padding turns them into 43 characters. The
  // length check and the recomputation both pin that encoding.
  ASSERT_EQ(a.challenge.size(), 43u);
  Sha256Digest d = sha256(a.verifier);
  EXPECT_EQ(a.challenge, encoding::base64url(std::string(d.begin(), d.end())));
  // Two calls giving different verifiers shows the pair is freshly random each time.
  EXPECT_NE(make_pkce_pair().verifier, a.verifier);
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, AuthorizeUrl) {
  EXPECT_EQ(authorize_url("https://x.example", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://x.example/auth/v1/authorize?provider=google"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=s256&redirect_to=http%3A%2F%2F127.0.0.1%3A41414%2Fcallback");
}

// The cases show that any whitespace splits the request line, including a tab or an em space. A
// missing target gives /, the query starts at the first ?, and a byte that is not UTF-8 becomes
// the three-byte replacement character.
TEST(Callback, RequestTarget) {
  struct Case {
    std::string head, path, query;
  } cases[] = {
      {"GET /callback?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", "/callback", "code=abc"},
      {"POST /callback?code=abc HTTP/1.1\r\n\r\n", "/callback", "code=abc"},
      {"GET /callback HTTP/1.1\r\n\r\n", "/callback", ""},
      {"GET /callback?a?b HTTP/1.1", "/callback", "a?b"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "/favicon.ico", ""},
      {"GET\r\n\r\n", "/", ""},
      {"", "/", ""},
      {"GET\xe2\x80\x83/callback?code=1\tHTTP/1.1\n", "/callback", "code=1"},  // em space
      {"GET  /x\xff?y HTTP/1.1\r\n", "/x\xef\xbf\xbd", "y"},
  };
  for (const auto& c : cases) {
    RequestTarget t = request_target(c.head);
    EXPECT_EQ(t.path, c.path) << c.head;
    EXPECT_EQ(t.query, c.query) << c.head;
  }
}

// The rules pinned here: the last code wins, and a bare code gives an empty one. The first error
// wins, but the last error_description, when present, replaces it as the refusal. Names and values
// are percent-decoded with + as a space.
TEST(Callback, QueryRules) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string query;
    Opt code, refusal;
  } cases[] = {
      {"", {}, {}},
      {"code=abc&state=x", "abc", {}},
      {"code=a&code=b", "b", {}},
      {"code=&&", "", {}},
      {"code", "", {}},
      {"error=first&error=second", {}, "first"},
      {"error=denied&error_description=User+said+no", {}, "User said no"},
      {"error_description=one&error=x&error_description=two%21", {}, "two!"},
      {"code=c&error=access_denied", "c", "access_denied"},
      {"%63ode=%2B%20x", "+ x", {}},
      {"error=%FF", {}, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    CallbackResult r = parse_callback_query(c.query);
    EXPECT_EQ(r.code, c.code) << c.query;
    EXPECT_EQ(r.refusal, c.refusal) << c.query;
  }
}

TEST(Callback, Answers) {
  EXPECT_EQ(kNotFoundAnswer.size(), 64u);
  std::string done = callback_page_answer(true);
  // Content-Length counts bytes, so the em dash in the page counts as three.
  EXPECT_EQ(
      done,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 111\r\n"
      "Connection: close\r\n\r\n<html><body><p>Korvel sign-in complete \xe2\x80\x94 you can close this tab and return to the terminal.</p></body></html>");
  std::string failed = callback_page_answer(false);
  EXPECT_NE(failed.find("Content-Length: 94\r\n"), std::string::npos);
  EXPECT_TRUE(failed.ends_with(
      "\r\n\r\n<html><body><p>Korvel sign-in failed \xe2\x80\x94 return to the terminal for details.</p></body></html>"));
}

// Answers one request head; returns what the peer read back.
std::pair<std::optional<CallbackResult>, std::string> serve(const std::string& head) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto result = answer_request(fds[0], head);
  ::close(fds[0]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fds[1]);
  return {result, answer};
}

TEST(Callback, AnswersOneRequest) {
  auto [other, answer] = serve("GET /callback/ HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(other);
  EXPECT_EQ(answer, kNotFoundAnswer);
  // The path must match /callback exactly: a trailing slash or a capital C gets the 404 and no
  // result.
  EXPECT_FALSE(serve("GET /Callback?code=1 HTTP/1.1\r\n\r\n").first);

  auto [refused, page] = serve("GET /callback?code=c&error=nope HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "c");
  EXPECT_EQ(refused->refusal, "nope");
  // A code with an error still gives the success page; the refusal travels in the result for the
  // caller to judge.
  EXPECT_EQ(page, callback_page_answer(true));

  auto [bare, failed_page] = serve("GET /callback");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->code);
  // A head without even a line ending still counts as the callback. With no code, it gets the
  // failure page.
  EXPECT_EQ(failed_page, callback_page_answer(false));
}

TEST(Callback, GarbledRequestGets404) {
  // A 20,000-byte head with no request line gets the 404 and no result.
  auto [result, answer] = serve(std::string(20000, 'x'));
  EXPECT_FALSE(result);
  EXPECT_EQ(answer, kNotFoundAnswer);
}

// A non-blocking listener on a port of its own, so these tests never need
// the sign-in port.
struct Listener {
  // Binding port 0 lets the kernel choose a free port, and getsockname then reads it into port.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Listener() {
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
};

// Reads until the server closes the connection, so the result is the whole answer.
std::string fetch(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

TEST(Callback, WaitSkipsOtherPathsUntilTheCallback) {
  Listener l;
  std::string icon, page;
  std::thread browser([&] {
    // The delay lets the wait start polling before either request arrives.
    std::this_thread::sleep_for(150ms);
    icon = fetch(l.port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
    page = fetch(l.port, "GET /callback?code=xyz HTTP/1.1\r\n\r\n");
  });
  auto got = wait_for_callback(l.fd.get(), Clock::now() + 20s);
  browser.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->code, "xyz");
  // The favicon request got its 404 while the wait went on to take the callback.
  EXPECT_EQ(icon, kNotFoundAnswer);
  EXPECT_EQ(page, callback_page_answer(true));
}

// Nothing arrives: the wait ends with the timeout, and not before its
// deadline. (How soon after it is the machine's business, not the test's.)
TEST(Callback, WaitEndsAtTheDeadline) {
  Listener l;
  const auto deadline = Clock::now() + 300ms;
  auto got = wait_for_callback(l.fd.get(), deadline);
  // The wait must not return before the deadline; how long after it returns is not checked.
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Auth);
  EXPECT_EQ(got.error().text(), "Timed out waiting for the browser sign-in to complete.");
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A client that sends junk one byte per step (60 s in all, the longest
// deadline the tests give) until it is answered or the test ends.
struct SlowClient {
  // 3000 bytes at one per 20 ms come to the 60 s of the longest deadline, so the client outlasts
  // every wait.
  static constexpr std::size_t kBytes = 3000;
  std::atomic<bool> stop{false}, answered{false};
  std::atomic<std::size_t> sent{0};
  std::thread thread;
  explicit SlowClient(int port) {
    thread = std::thread([this, port] {
      int fd = connect_to(port);
      while (sent < kBytes && !stop) {
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        std::this_thread::sleep_for(20ms);
        char c;
        // A non-blocking recv returns -1 while nothing has come back, so the loop goes on. It
        // returns 0 when the server closed without answering, which leaves answered false, and
        // more than 0 once an answer arrived.
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n >= 0) {
          answered = n > 0;
          break;
        }
      }
      ::close(fd);
    });
  }
  ~SlowClient() {
    stop = true;
    thread.join();
  }
};

TEST(Callback, SlowClientNeitherBlocksTheCallbackNorExtendsTheWait) {
  Listener l;
  SlowClient slow(l.port);
  std::string page;
  std::thread browser([&] {
    std::this_thread::sleep_for(100ms);
    page = fetch(l.port, "GET /callback?code=real HTTP/1.1\r\n\r\n");
  });
  // The slow client is answered only at its own limits, far beyond the
  // test: an answer before the callback returns means the wait served it first.
  const ConnectionLimits patient{60s, 60s};
  auto got = wait_for_callback(l.fd.get(), Clock::now() + 60s, patient);
  // The flag is read before the browser thread joins, so it reflects the moment the callback was
  // returned.
  const bool slow_answered = slow.answered;
  browser.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->code, "real");
  EXPECT_EQ(page, callback_page_answer(true));
  EXPECT_FALSE(slow_answered) << "the callback waited for the slow client";

  Listener quiet;
  SlowClient alone(quiet.port);
  // With only the slow client connected, the wait still ends at its 300 ms deadline rather than at
  // the client's 60 s limits.
  got = wait_for_callback(quiet.fd.get(), Clock::now() + 300ms, patient);
  const bool alone_answered = alone.answered;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Timed out waiting for the browser sign-in to complete.");
  EXPECT_FALSE(alone_answered) << "the slow client held the wait past its deadline";
}

TEST(Callback, EachConnectionHasAReadDeadline) {
  Listener l;
  SlowClient slow(l.port);
  std::string page;
  std::thread browser([&] {
    while (!slow.answered && slow.sent < SlowClient::kBytes) std::this_thread::sleep_for(10ms);
    page = fetch(l.port, "GET /callback?code=c HTTP/1.1\r\n\r\n");
  });
  auto got = wait_for_callback(l.fd.get(), Clock::now() + 60s, ConnectionLimits{60s, 200ms});
  browser.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(slow.answered) << "sent " << slow.sent;

  // A head that stops short is served as it stands once the peer goes
  // quiet, or closes.
  for (bool close_write : {false, true}) {
    Listener q;
    int fd = connect_to(q.port);
    ::send(fd, "GET /callback?code=short", 24, MSG_NOSIGNAL);
    if (close_write) ::shutdown(fd, SHUT_WR);
    // A 100 ms first limit ends the read of this short head, or the peer's shutdown does, and the
    // code is taken from what arrived.
    got = wait_for_callback(q.fd.get(), Clock::now() + 60s, ConnectionLimits{100ms, 60s});
    ::close(fd);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->code, "short");
  }
}

TEST(Callback, ListenerFailure) {
  // accept on a socket that never listened fails, and that failure ends the wait at once with the
  // listener error.
  UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM, 0));
  ::fcntl(not_listening.get(), F_SETFL, O_NONBLOCK);
  auto got = wait_for_callback(not_listening.get(), Clock::now() + 5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("callback listener failed: ")) << got.error().text();
}

class ExchangeTest : public testing::BackendTest {
 protected:
  // Points the token service at the fixture's server, with a fresh client per call.
  TokenService service() { return TokenService{server_.url(), "anon-key", *HttpClient::create()}; }
};

TEST_F(ExchangeTest, SendsThePkceGrant) {
  handler = [](const testing::SeenRequest&) { return grant_reply("t1"); };
  auto got = exchange_auth_code(service(), "the-code", "the-verifier");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->access_token, "t1");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/v1/token?grant_type=pkce");
  // The PKCE grant sends the code and verifier as JSON and carries no bearer token.
  EXPECT_EQ(seen[0].body, R"({"auth_code":"the-code","code_verifier":"the-verifier"})");
  EXPECT_FALSE(seen[0].header("Authorization"));

  handler = [](const testing::SeenRequest&) {
    return testing::Reply{404, {}, R"({"error_code":"flow_state_not_found","msg":"no flow"})"};
  };
  got = exchange_auth_code(service(), "c", "v");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Auth);
  // A refused exchange becomes an Auth error whose text is the msg field with the status.
  EXPECT_EQ(got.error().text(), "no flow (HTTP 404)");
}

}  // namespace
}  // namespace korvel
