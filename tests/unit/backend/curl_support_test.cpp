/*
 * Tests the libcurl helpers. It reads the status from a status line and builds a ResponseHead from
 * header lines as libcurl hands them over. It turns a CURLcode and an OS error into an
 * HttpFailure, and it checks that each client sends a URL path without folding its segments.
 * ResponseHead::take is fed one line at a time and starts over at each new status line, so only
 * the final answer's fields remain.
 */
#include "backend/curl_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "backend/raw_server.hpp"
#include "backend/storage.hpp"

namespace korvel {
namespace {

TEST(CurlSupportTest, StatusLines) {
  // A status line with no number or a non-numeric one gives 0; an HTTP/2 line with no reason
  // phrase still reads.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/2 404\r\n", 404}, {"HTTP/1.1 100 Continue\r\n", 100},
      {"HTTP/1.1\r\n", 0},          {"HTTP/1.1 abc\r\n", 0},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(status_code_of(line), status) << line;
}

TEST(CurlSupportTest, ResponseHeadKeepsTheFinalAnswersFields) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::uint16_t status;
    bool done;
    std::vector<HttpHeader> fields;
  };
  // Values are trimmed of spaces and tabs at both ends, and a line without its terminator still
  // counts as a field. Lines that start with whitespace or have no colon are dropped. done is set
  // only by the blank line after a final, non-1xx status.
  const Case cases[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "ETag:  \"abc\" \t\r\n", "Content-Length:12\r\n", "\r\n"},
       200,
       true,
       {{"ETag", "\"abc\""}, {"Content-Length", "12"}}},
      {"interim answer, then the final one",
       {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-Late: 2\r\n",
        "\r\n"},
       201,
       true,
       {{"X-Late", "2"}}},
      {"interim answer only", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, false, {}},
      {"head still arriving",
       {"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 0-1/2"},
       206,
       false,
       {{"Content-Range", "bytes 0-1/2"}}},
      {"bare line feeds, a folded line and a stray line",
       {"HTTP/1.1 200 OK\n", "A: 1\n", "  folded: no\n", "\tfolded: no\n", "no colon\n", "\n"},
       200,
       true,
       {{"A", "1"}}},
      {"redirect hop starts over",
       {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       200,
       true,
       {}},
  };
  for (const Case& c : cases) {
    ResponseHead head;
    for (const std::string& line : c.lines) head.take(line);
    EXPECT_EQ(head.status, c.status) << c.what;
    EXPECT_EQ(head.done, c.done) << c.what;
    ASSERT_EQ(head.fields.size(), c.fields.size()) << c.what;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(head.fields[i].name, c.fields[i].name) << c.what;
      EXPECT_EQ(head.fields[i].value, c.fields[i].value) << c.what;
    }
  }
}

TEST(CurlSupportTest, FailureTextIsOneLine) {
  // CR and LF in the error buffer each become a space, giving two between first and second, and
  // the trailing line feed leaves nothing at the end.
  char errbuf[CURL_ERROR_SIZE] = "first\r\nsecond\n";
  HttpFailure f = curl_failure(CURLE_RECV_ERROR, 0, errbuf, false);
  EXPECT_EQ(f.description, "first  second");
  EXPECT_FALSE(f.timed_out);
  EXPECT_FALSE(f.reset);

  // An empty buffer falls back to libcurl's own text for the code.
  errbuf[0] = '\0';
  EXPECT_EQ(curl_failure(CURLE_COULDNT_CONNECT, 0, errbuf, false).description,
            curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(CurlSupportTest, FailureKinds) {
  // A timeout comes from CURLE_OPERATION_TIMEDOUT or an OS ETIMEDOUT. A reset comes from
  // ECONNRESET, ECONNABORTED or EPIPE, or from CURLE_GOT_NOTHING and CURLE_PARTIAL_FILE. in_body
  // follows the last argument.
  EXPECT_TRUE(curl_failure(CURLE_OPERATION_TIMEDOUT, 0, nullptr, false).timed_out);
  EXPECT_TRUE(curl_failure(CURLE_RECV_ERROR, ETIMEDOUT, nullptr, false).timed_out);
  for (long os : {ECONNRESET, ECONNABORTED, EPIPE})
    EXPECT_TRUE(curl_failure(CURLE_RECV_ERROR, os, nullptr, false).reset) << os;
  for (CURLcode code : {CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE})
    EXPECT_TRUE(curl_failure(code, 0, nullptr, false).reset) << code;
  EXPECT_TRUE(curl_failure(CURLE_PARTIAL_FILE, 0, nullptr, true).in_body);
}

// What is signed is what is sent: none of the libcurl clients folds the
// "." and ".." segments of a path.
TEST(CurlClientsTest, SendThePathAsGiven) {
  // mu guards targets between the server handler and the final check.
  std::mutex mu;
  std::vector<std::string> targets;
  testing::RawServer server([&](int fd, testing::RawServer&) {
    std::string rest, head = testing::RawServer::read_head(fd, rest);
    testing::RawServer::read_body(
        fd, rest, std::stoul(testing::RawServer::header(head, "Content-Length").value_or("0")));
    {
      std::lock_guard g(mu);
      // The request line up to the version is kept: the method and the raw target.
      targets.push_back(head.substr(0, head.find(" HTTP/")));
    }
    testing::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // The base path holds . and .. segments that must reach the server as written.
  const std::string base = server.url("127.0.0.1", "/a/./b/..");
  auto http = *HttpClient::create();
  HttpRequest request;
  request.url = base + "/core";
  // Three clients send in turn: the plain HttpClient, the storage get_object call and the
  // transport PUT.
  ASSERT_TRUE(http->send(request));
  StorageContext context{base, "anon", "tok", http, new_service_state()};
  ASSERT_TRUE(get_object(context, "bk", "k", 0, std::nullopt));
  auto body = std::make_shared<const std::string>("x");
  ASSERT_TRUE(run_transport_request(TransportRequest{base + "/upload", {}, "PUT", body, {}},
                                    TransportLimits{}, nullptr));
  std::lock_guard g(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /a/./b/../core", "GET /a/./b/../storage/v1/object/bk/k",
                                               "PUT /a/./b/../upload"}));
}

}  // namespace
}  // namespace korvel
