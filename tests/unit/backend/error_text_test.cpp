/*
 * Tests URL form encoding, the error text read from a refusal body, the mapping of HTTP statuses
 * to error kinds, and the classing of network failures. read_refusal picks a message plus an
 * optional bracketed code or error tag. status_error wraps that text as a CommandError with a kind
 * and, for 429 and 503, an http fault. network_fault turns an HttpFailure into a Fault with a
 * class, a code and a message.
 */
#include "backend/error_text.hpp"
#include "backend/http.hpp"
#include "backend/query.hpp"
#include "util/encoding.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(FormEncoding, KeepsOnlyTheUnreservedFour) {
  // A space becomes +, and only letters, digits and *-._ stay as they are, so ~ is escaped. Each
  // UTF-8 byte is escaped on its own.
  EXPECT_EQ(encoding::form_urlencode("a b"), "a+b");
  EXPECT_EQ(encoding::form_urlencode("*-._~"), "*-._%7E");
  EXPECT_EQ(encoding::form_urlencode("eq.x,y()"), "eq.x%2Cy%28%29");
  EXPECT_EQ(encoding::form_urlencode("é"), "%C3%A9");
  EXPECT_EQ(encoding::form_urlencode("a+b/c=d&e"), "a%2Bb%2Fc%3Dd%26e");
  // url_with_query joins with & when the URL already has a query and adds nothing for an empty
  // list.
  EXPECT_EQ(url_with_query("http://h/rest/v1/t", {{"select", "id,name"}, {"order", "name.asc"}}),
            "http://h/rest/v1/t?select=id%2Cname&order=name.asc");
  EXPECT_EQ(url_with_query("http://h/x", {}), "http://h/x");
  EXPECT_EQ(url_with_query("http://h/x?a=1", {{"b", "2"}}), "http://h/x?a=1&b=2");
}

TEST(ErrorMessageFromBody, Table) {
  // A 40-character code is still shown in brackets; a 41-character one is dropped.
  std::string c40(40, 'C'), c41(41, 'C');
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  } cases[] = {
      {400, R"({"message":"M","code":"C1","hint":null,"details":null})", "M (HTTP 400) [code C1]"},
      {404, R"({"error":"E","message":"M"})", "M (HTTP 404) [error E]"},
      {400, R"({"error":"E"})", "E (HTTP 400) [error E]"},
      {409, R"({"message":"M","code":")" + c41 + R"("})", "M (HTTP 409)"},
      {409, R"({"message":"M","code":")" + c40 + R"("})", "M (HTTP 409) [code " + c40 + "]"},
      {403, R"({"code":"C","message":""})", "request failed (HTTP 403)"},
      {500, "<html>oops</html>", "request failed (HTTP 500)"},
      {400, R"({"code":400,"error":"invalid_grant","message":"M"})", "M (HTTP 400) [error invalid_grant]"},
      {400, R"({"code":"a.b","message":"M"})", "M (HTTP 400)"},
      {400, R"({"code":"a b","error":"x y","message":"M"})", "M (HTTP 400)"},
      {400, R"({"hint":"H","details":"D"})", "H (HTTP 400)"},
      {400, R"({"details":"D"})", "D (HTTP 400)"},
      // The server's words cannot add a line to korvel's error or steer the terminal.
      {400, R"({"message":"two\nkorvel: lines\r"})", "two\uFFFDkorvel: lines\uFFFD (HTTP 400)"},
      {400, R"({"message":"\u001b[2Jx\u202e\t"})", "\uFFFD[2Jx\uFFFD\t (HTTP 400)"},
      {400, R"({"message":" padded "})", " padded  (HTTP 400)"},
      {400, R"(["message"])", "request failed (HTTP 400)"},
      {400, R"("message")", "request failed (HTTP 400)"},
      {400, "", "request failed (HTTP 400)"},
      {400, R"({"message":"\u00e9t\u00e9","code":"\u00e9"})", "été (HTTP 400)"},
  };
  // The text comes from message, else error, hint or details; an empty message or a body that is
  // not an object gives request failed with no tag. A code with a dot, space or non-ASCII letter
  // is dropped. Control characters and U+202E become U+FFFD while tabs and spaces stay.
  for (const auto& c : cases) EXPECT_EQ(read_refusal(c.status, c.body).message, c.text) << c.body;
}

TEST(StatusError, MapsStatuses) {
  std::string body = R"({"message":"M"})";
  struct Case {
    std::uint16_t status;
    ErrorKind kind;
    const char* code;
  } cases[] = {
      {401, ErrorKind::Denied, nullptr}, {403, ErrorKind::Denied, nullptr}, {429, ErrorKind::Transfer, "429"},
      {503, ErrorKind::Transfer, "503"}, {304, ErrorKind::Api, nullptr},    {404, ErrorKind::Api, nullptr},
      {500, ErrorKind::Api, nullptr},    {502, ErrorKind::Api, nullptr},
  };
  for (const auto& c : cases) {
    // 401 and 403 are Denied, 429 and 503 are Transfer with an http fault coded by the status, and
    // the other statuses shown are Api. The text is the same in every case.
    CommandError e = status_error(c.status, body);
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.text(), "M (HTTP " + std::to_string(c.status) + ")");
    if (c.code) {
      EXPECT_EQ(e.fault.cls, "http");
      EXPECT_EQ(e.fault.code, c.code);
    }
  }
}

TEST(NetworkFault, Classes) {
  struct Case {
    HttpFailure failure;
    bool reading_body;
    const char* cls;
    const char* code;  // nullptr: none
    bool timed_out_suffix;
  } cases[] = {
      {{"t", true, false, false}, false, "timeout", "header", true},
      {{"t", true, true, true}, true, "timeout", "stall", true},
      {{"b", false, true, true}, false, "network", "malformed_body", false},
      {{"r", false, false, true}, false, "network", "reset", false},
      {{"x", false, false, false}, false, "network", nullptr, false},
  };
  for (const auto& c : cases) {
    // Only the two timeout cases get the (timed out) suffix, and the stall is the one read with
    // reading_body set; the last case has no code.
    Fault f = network_fault(c.failure, c.reading_body);
    EXPECT_EQ(f.cls, c.cls);
    EXPECT_EQ(f.code, c.code ? std::optional<std::string>(c.code) : std::nullopt);
    EXPECT_EQ(f.message,
              "network error: " + c.failure.description + (c.timed_out_suffix ? " (timed out)" : ""));
  }
}

}  // namespace
}  // namespace korvel
