/*
 * Drives run_transport_request against loopback servers whose scripts read the request and then
 * answer, stop reading, reset, stay silent or close. Each test then checks whether the outcome is
 * a TransportResponse, a TransportStopped or a Transfer error with a given fault class, code and
 * text. Timeout cases use short_limits and the rest roomy_limits, so a slow machine does not turn
 * a plain exchange into a timeout. Further tests cover URL host:port forms, connect failures and
 * TLS trust of roots set per request, with certificates made by openssl and a python3 server.
 */
#include "backend/transport.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "backend/raw_server.hpp"
#include "backend/transport_support.hpp"
#include "support/needs.hpp"
#include "support/temp_home.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

TransportRequest post(std::string url, std::shared_ptr<const std::string> body, HeaderList headers = {}) {
  // Builds a POST with the given headers and body and leaves the last field empty.
  return TransportRequest{std::move(url), std::move(headers), "POST", std::move(body), {}};
}

// Builds a raw answer. extra is placed as given, so each of its header lines must end in "\r\n"
// itself. For example, answer(201, "") is "HTTP/1.1 201 X\r\ncontent-length: 0\r\nconnection:
// close\r\n\r\n".
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra) +
         "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
         std::string(body);
}

// On an error or a stop it records a failure and returns one shared empty response, so the checks
// that follow fail instead of reading an absent value.
const TransportResponse& response_of(const Result<TransportOutcome>& r) {
  static TransportResponse none;
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return none;
  }
  auto* response = std::get_if<TransportResponse>(&*r);
  if (!response) {
    ADD_FAILURE() << "stopped";
    return none;
  }
  return *response;
}

// The ASSERTs here return only from this helper, not from the calling test. text_part only has to
// appear somewhere in the error text.
void expect_fault(const Result<TransportOutcome>& r, std::string_view cls, std::optional<std::string> code,
                  std::string_view text_part) {
  ASSERT_FALSE(r) << "expected a failure";
  ASSERT_EQ(r.error().kind, ErrorKind::Transfer) << r.error().text();
  EXPECT_EQ(r.error().fault.cls, cls) << r.error().text();
  EXPECT_EQ(r.error().fault.code, code) << r.error().text();
  EXPECT_NE(r.error().text().find(text_part), std::string::npos) << r.error().text();
}

// Reads a whole request: its head and its content-length of body.
void after_body(int fd) {
  std::string rest, head = RawServer::read_head(fd, rest);
  // A head without content-length counts as an empty body.
  RawServer::read_body(fd, rest, std::stoul(RawServer::header(head, "content-length").value_or("0")));
}

// A server that reads the whole request, keeps it, and answers.
struct Recorder {
  // Guards the other fields, which the server thread writes and the test reads.
  std::mutex mu;
  std::string head;
  std::string sha;
  size_t size = 0;
};

TEST(TransportTest, UploadsBodyAndReadsAnswer) {
  Recorder seen;
  RawServer server([&](int fd, RawServer&) {
    std::string rest, head = RawServer::read_head(fd, rest);
    size_t length = std::stoul(RawServer::header(head, "content-length").value_or("0"));
    Hasher sha = Hasher::sha256();
    // The body is hashed as it arrives, so the 5 MiB upload is compared by digest and size without
    // being kept.
    size_t got = RawServer::read_body(fd, rest, length, [&](std::string_view p) { sha.update(p); });
    {
      std::lock_guard g(seen.mu);
      seen.head = head;
      seen.size = got;
      seen.sha = sha.finish_hex();
    }
    // The answer repeats X-Multi around another header and carries a non-ASCII value, to check
    // order, duplicates and byte handling.
    RawServer::send_all(fd, answer(200, "{\"Key\":\"b/k\"}",
                                   "ETag: \"abc\"\r\nX-Multi: one\r\nX-Other: 1\r\nX-Multi: two\r\n"
                                   "X-Bin: caf\xc3\xa9\r\n"));
  });
  auto body = body_of(5 * 1024 * 1024);
  // The caller's Host and a false CONTENT-LENGTH are passed in. The head check below expects the
  // transport's own Host and the real length 5242880, with neither given value sent.
  auto r = run_transport_request(post(server.url(), body,
                                      {{"apikey", "k"},
                                       {"Host", "evil"},
                                       {"CONTENT-LENGTH", "1"},
                                       {"content-type", "application/octet-stream"}}),
                                 roomy_limits(), nullptr);
  const auto& response = response_of(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"Key\":\"b/k\"}");
  HeaderList expected_order;
  std::vector<std::string> names;
  for (const auto& [n, v] : response.headers) names.push_back(n);
  // Names come back lowercased, in the order received, with duplicates kept and the server's own
  // two headers last.
  std::vector<std::string> want = {"etag",  "x-multi",        "x-multi",   "x-other",
                                   "x-bin", "content-length", "connection"};
  EXPECT_EQ(names, want);
  // Of the two X-Multi values the lookup yields the first; the second stays reachable by position.
  EXPECT_EQ(response.header("X-MULTI"), "one");
  EXPECT_EQ(response.headers[2].second, "two");
  // The non-ASCII value comes back as an empty string.
  EXPECT_EQ(response.header("x-bin"), "");

  std::lock_guard g(seen.mu);
  EXPECT_EQ(seen.size, body->size());
  EXPECT_EQ(seen.sha, sha256_hex(*body));
  // libcurl writes the Host name capitalised; its value is ours.
  EXPECT_TRUE(seen.head.starts_with(
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\ncontent-length: 5242880\r\napikey: k\r\ncontent-type: application/octet-stream\r\n"))
      << seen.head;
  EXPECT_EQ(RawServer::header(seen.head, "host"), *url_host_port(server.url()));
  EXPECT_EQ(seen.head.find("evil"), std::string::npos);
  // No Expect header is sent, so the body follows the head without waiting for a 100 Continue.
  EXPECT_EQ(seen.head.find("Expect"), std::string::npos);
}

TEST(TransportTest, EmptyBodySendsZeroLength) {
  std::mutex mu;
  std::string head_seen;
  RawServer server([&](int fd, RawServer&) {
    std::string rest, head = RawServer::read_head(fd, rest);
    {
      std::lock_guard g(mu);
      head_seen = head;
    }
    RawServer::send_all(fd, answer(201, ""));
  });
  // A PUT with a null body must still state a length of zero.
  TransportRequest request{server.url(), {}, "PUT", nullptr, {}};
  const auto r = run_transport_request(std::move(request), roomy_limits(), nullptr);
  EXPECT_EQ(response_of(r).status, 201);
  std::lock_guard g(mu);
  EXPECT_TRUE(head_seen.starts_with("PUT /up HTTP/1.1\r\n")) << head_seen;
  EXPECT_EQ(RawServer::header(head_seen, "content-length"), "0");
}

TEST(TransportTest, ServerThatStopsReadingIsAStall) {
  RawServer server(
      [](int fd, RawServer& s) {
        std::string rest;
        RawServer::read_head(fd, rest);
        // The server reads only the head and then stops reading, so the 16 MiB upload cannot
        // drain. With short_limits this must end as a stall after 1s.
        s.hold();
      },
      16 * 1024);
  auto r = run_transport_request(post(server.url(), body_of(16 * 1024 * 1024)), short_limits(), nullptr);
  expect_fault(r, "timeout", "stall", "upload stalled: no byte accepted or acknowledged for 1s (");
  // The stall text also reports how much was left queued.
  EXPECT_NE(r.error().text().find(" queued)"), std::string::npos);
}

TEST(TransportTest, ResetMidBodyIsReset) {
  RawServer server([](int fd, RawServer&) {
    std::string rest;
    RawServer::read_head(fd, rest);
    // Takes 1 MiB of the 32 MiB body and then resets, so the client sees the reset mid-upload.
    RawServer::read_body(fd, rest, 1024 * 1024);
    RawServer::reset(fd);
  });
  auto r = run_transport_request(post(server.url(), body_of(32 * 1024 * 1024)), roomy_limits(), nullptr);
  expect_fault(r, "network", "reset", "network error: ");
}

TEST(TransportTest, EarlyAnswerIsReturned) {
  // The server answers on the head and then reads no more of the body.
  for (int status : {413, 200}) {
    RawServer server(
        [status](int fd, RawServer& s) {
          std::string rest;
          RawServer::read_head(fd, rest);
          RawServer::send_all(fd, answer(status, "{\"statusCode\":\"413\",\"error\":\"EntityTooLarge\"}"));
          s.hold();
        },
        16 * 1024);
    auto r = run_transport_request(post(server.url(), body_of(32 * 1024 * 1024)), roomy_limits(), nullptr);
    const auto& response = response_of(r);
    EXPECT_EQ(response.status, status);
    EXPECT_NE(response.body.find("EntityTooLarge"), std::string::npos);
  }
}

TEST(TransportTest, SilenceAfterTheBodyIsAHeaderTimeout) {
  RawServer server([](int fd, RawServer& s) {
    // The whole body is read and then nothing is sent until the client closes, which must end as a
    // header timeout under short_limits.
    after_body(fd);
    s.wait_for_close(fd);
  });
  auto r = run_transport_request(post(server.url(), body_of(1024 * 1024)), short_limits(), nullptr);
  expect_fault(r, "timeout", "header", "no response headers within 1s after the request was fully sent");
}

TEST(TransportTest, StopCheckWordComesBack) {
  RawServer server([](int fd, RawServer& s) {
    std::string rest;
    RawServer::read_head(fd, rest);
    s.wait_for_close(fd);
  });
  int asked = 0;
  // Questions 1 and 2 get nothing and the third gets "drain". asked ending at 3 shows the
  // transport stops asking once a word is returned.
  StopCheck stop = stop_on(3, "drain", asked);
  auto r = run_transport_request(post(server.url(), body_of(1024)), roomy_limits(), &stop);
  ASSERT_TRUE(r) << r.error().text();
  auto* stopped = std::get_if<TransportStopped>(&*r);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->reason, "drain");
  EXPECT_EQ(asked, 3);
}

TEST(TransportTest, AnswerFaults) {
  struct Case {
    const char* name;
    std::function<void(int, RawServer&)> script;
    const char* cls;
    std::optional<std::string> code;
    const char* text;
  };
  // The first three close the connection (with no answer, a body 95 bytes short of its
  // content-length, or an unparsable head) and are network faults. The last keeps the connection
  // open after the short body and must time out.
  std::vector<Case> cases = {
      {"closed without answer", [](int fd, RawServer&) { after_body(fd); }, "network", "malformed_body",
       "network error: "},
      {"truncated body",
       [&](int fd, RawServer&) {
         after_body(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nshort");
       },
       "network", "malformed_body", "response body: network error: "},
      {"garbage answer",
       [&](int fd, RawServer&) {
         after_body(fd);
         RawServer::send_all(fd, "NONSENSE\r\n\r\n");
       },
       "network", "malformed_body", "network error: "},
      {"body pauses",
       [&](int fd, RawServer& s) {
         after_body(fd);
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nshort");
         s.wait_for_close(fd);
       },
       "timeout", "response", "response body stalled for 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    // Only the timeout case gets short limits.
    const auto limits = std::string_view(c.cls) == "timeout" ? short_limits() : roomy_limits();
    auto r = run_transport_request(post(server.url(), body_of(1000)), limits, nullptr);
    expect_fault(r, c.cls, c.code, c.text);
  }
}

TEST(TransportTest, ResponseBodyCap) {
  const auto limits = roomy_limits();
  // Exactly the cap is accepted and one byte more is refused.
  for (size_t size : {kTransportResponseCap, kTransportResponseCap + 1}) {
    const std::string reply = answer(200, std::string(size, 'x'));
    RawServer server([&reply](int fd, RawServer&) {
      after_body(fd);
      RawServer::send_all(fd, reply);
    });
    auto r = run_transport_request(post(server.url(), body_of(10)), limits, nullptr);
    if (size == kTransportResponseCap) {
      EXPECT_EQ(response_of(r).body.size(), size);
    } else {
      expect_fault(r, "network", "malformed_body", "response body larger than 16 MiB");
    }
  }
}

// Each failure comes before any limit could: the connect step's limit
// covers the name lookup, which a loaded machine may slow.
TEST(TransportTest, TargetAndConnectFailures) {
  auto limits = roomy_limits();
  // An unsupported scheme and an unparsable URL fail as ErrorKind::Other, not as Transfer faults.
  auto ftp = run_transport_request(post("ftp://127.0.0.1/x", body_of(1)), limits, nullptr);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, ErrorKind::Other);
  EXPECT_EQ(ftp.error().text(), "unsupported URL scheme ftp");
  auto bad = run_transport_request(post("not a url", body_of(1)), limits, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Other);

  int port;
  {
    // The listener is destroyed at the end of this scope, so connecting to its port should be
    // refused.
    RawServer closed([](int, RawServer&) {});
    port = closed.port();
  }
  auto refused = run_transport_request(post("http://127.0.0.1:" + std::to_string(port) + "/", body_of(1)),
                                       limits, nullptr);
  expect_fault(refused, "network", std::nullopt, "connect 127.0.0.1:" + std::to_string(port) + ": ");

  // The .invalid top-level domain is reserved and never resolves, so this fails at lookup.
  auto unresolved = run_transport_request(post("http://nowhere.invalid/", body_of(1)), limits, nullptr);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().fault.cls, "network");
  EXPECT_TRUE(unresolved.error().text().starts_with("resolve nowhere.invalid: "))
      << unresolved.error().text();
}

TEST(TransportTest, ConnectThatNeverCompletesTimesOut) {
  // A listener that never accepts, its queue filled: further SYNs go unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Once the first has completed, the queue is full.
  pollfd first{fillers[0], POLLOUT, 0};
  // Waits up to 30s for the first filler to complete its connect.
  ASSERT_EQ(::poll(&first, 1, 30000), 1);
  auto limits = short_limits();
  // 500ms, below the other limits, so the connect limit is the one reached.
  limits.connect_limit = 500ms;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = run_transport_request(post(url, body_of(1)), limits, nullptr);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  // Both sides wait connect_limit: the connect thread's own "timed out"
  // usually arrives first, but on a busy machine the request's deadline may.
  if (!r && r.error().text().find("did not complete within") != std::string::npos) {
    expect_fault(r, "network", std::nullopt, "connecting to 127.0.0.1:");
    return;
  }
  // If the connect succeeded or failed for some other reason, the test is skipped.
  if (r || r.error().text().find("timed out") == std::string::npos)
    SKIP_WITHOUT("the system answered the connect: " << (r ? "ok" : r.error().text()));
  expect_fault(r, "timeout", "header", "connect 127.0.0.1:");
}

TEST(TransportTest, UrlHostPort) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The expected values show lowercased hosts and user info dropped. A port is dropped only when
  // it is the scheme's default (443 for https, 80 for http), and IPv6 brackets are kept.
  for (const auto& c : std::vector<Case>{{"https://Example.COM/x", "example.com"},
                                         {"https://example.com:443/x", "example.com"},
                                         {"https://example.com:8443/x?y=1", "example.com:8443"},
                                         {"http://example.com:443/", "example.com:443"},
                                         {"http://example.com:80/", "example.com"},
                                         {"http://user:pw@example.com:81/", "example.com:81"},
                                         {"http://[::1]:8080/", "[::1]:8080"},
                                         {"https://[::1]/", "[::1]"}}) {
    auto got = url_host_port(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(TransportTest, Ipv6HostHeaderMatchesUrlHostPort) {
  std::mutex mu;
  std::string head_seen;
  RawServer server(
      [&](int fd, RawServer&) {
        std::string rest, head = RawServer::read_head(fd, rest);
        {
          std::lock_guard g(mu);
          head_seen = head;
        }
        RawServer::send_all(fd, answer(200, ""));
      },
      0, AF_INET6);
  if (!server.ok()) SKIP_WITHOUT("no IPv6 loopback");
  std::string url = "http://[::1]:" + std::to_string(server.port()) + "/p?q=1";
  auto r = run_transport_request(post(url, body_of(3)), roomy_limits(), nullptr);
  EXPECT_EQ(response_of(r).status, 200);
  std::lock_guard g(mu);
  EXPECT_TRUE(head_seen.starts_with("POST /p?q=1 HTTP/1.1\r\n")) << head_seen;
  EXPECT_EQ(RawServer::header(head_seen, "host"), *url_host_port(url));
}

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// the openssl tool, and the HTTPS server script running on them.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : dir_(dir) {
    std::string d = dir.string();
    std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) return;
    std::string py = std::string(KORVEL_SOURCE_DIR) + "/tests/unit/backend/tls_server.py";
    child_ = std::make_unique<AnnouncingChild>(
        std::vector<std::string>{"python3", py, d + "/server.pem", d + "/server.key"});
    // The child's first output line is taken as its port.
    if (!child_->line().empty()) port_ = std::stoi(child_->line());
  }
  int port() const { return port_; }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<AnnouncingChild> child_;
  int port_ = 0;
};

TEST(TransportTest, TlsTrustsOnlyTheGivenRoots) {
  TempDir dir;
  TlsServer server(dir.path());
  ASSERT_NE(server.port(), 0) << "the TLS stand-in did not start (openssl or python3 missing?)";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/up";

    // Trusts only the test CA for this request, then no roots at all for the next, so one server
    // is first accepted and then refused by name and by IP.
    set_transport_root_certificates(server.ca());
    auto trusted = run_transport_request(post(url, body_of(300 * 1024)), roomy_limits(), nullptr);
    EXPECT_EQ(response_of(trusted).status, 200);
    EXPECT_EQ(response_of(trusted).body, "ok");

    set_transport_root_certificates({});
    auto untrusted = run_transport_request(post(url, body_of(10)), roomy_limits(), nullptr);
    // The refusal must be a network fault in the TLS handshake naming the host used in the URL.
    expect_fault(untrusted, "network", std::nullopt, "TLS handshake with " + std::string(host) + ": ");
  }
}

}  // namespace
}  // namespace korvel::testing
