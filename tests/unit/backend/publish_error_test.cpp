/*
 * Checks how classify_publish_error sorts a refusal by the code field of its answer body. Each
 * case builds its input through refusal and pairs it with the expected kind, fault code and text.
 * PL001 to PL005 give Transfer: PL001 adds advice to its text, PL002 and PL003 get named fault
 * codes, and PL004 and PL005 keep their own code. The code 55000 gives Denied. Near misses stay
 * Api: a longer or lowercase code, a code found only in the message or in another field, or an
 * error made without a status.
 */
#include "backend/publish_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/error_text.hpp"

namespace korvel {
namespace {

// The error a call gets for a refusal with that status, message and code.
CommandError refusal(std::uint16_t status, const std::string& message, const std::string& code) {
  // Message and code are spliced into the JSON unescaped, so they must hold no quote or backslash;
  // every case here keeps to that.
  return status_error(status, R"({"message":")" + message + R"(","code":")" + code + R"("})");
}

TEST(PublishErrors, Classification) {
  struct Case {
    CommandError in;
    ErrorKind kind;
    std::string code, message;
  };
  // The message comes first, then the HTTP status, then the bracketed code.
  const std::string conflict = "conflict (HTTP 409) [code PL002]";
  const std::vector<Case> cases = {
      {refusal(400, "old", "PL001"), ErrorKind::Transfer, "client_too_old",
       "this Korvel is too old to publish; install the current version (old (HTTP 400) [code PL001])"},
      {refusal(409, "conflict", "PL002"), ErrorKind::Transfer, "generation_conflict", conflict},
      {refusal(403, "x", "PL003"), ErrorKind::Transfer, "layout_rejected", "x (HTTP 403) [code PL003]"},
      {refusal(400, "x", "PL004"), ErrorKind::Transfer, "PL004", "x (HTTP 400) [code PL004]"},
      {refusal(400, "x", "PL005"), ErrorKind::Transfer, "PL005", "x (HTTP 400) [code PL005]"},
      {refusal(400, "x", "55000"), ErrorKind::Denied, "", "x (HTTP 400) [code 55000]"},
      {refusal(503, "y", "PL002"), ErrorKind::Transfer, "generation_conflict", "y (HTTP 503) [code PL002]"},
      {refusal(400, "x", "PL0021"), ErrorKind::Api, "", "x (HTTP 400) [code PL0021]"},
      {refusal(400, "x", "pl001"), ErrorKind::Api, "", "x (HTTP 400) [code pl001]"},
      // The code of the answer decides, never words of its message.
      {refusal(400, "x [code PL002]", "23505"), ErrorKind::Api, "", "x [code PL002] (HTTP 400) [code 23505]"},
      {status_error(404, R"({"message":"x","error":"PL002"})"), ErrorKind::Api, "",
       "x (HTTP 404) [error PL002]"},
      {CommandError::api("x (HTTP 409) [code PL002]"), ErrorKind::Api, "", "x (HTTP 409) [code PL002]"},
  };
  for (const auto& k : cases) {
    // Labels any failure with the input's text, so the failing row of the table can be told apart.
    SCOPED_TRACE(k.in.text());
    CommandError out = classify_publish_error(k.in);
    EXPECT_EQ(out.kind, k.kind);
    EXPECT_EQ(out.text(), k.message);
    // The cause must pass through unchanged, whatever kind the error is given.
    EXPECT_EQ(out.cause, k.in.cause);
    // Fault class and code are checked only for Transfer rows that expect a code; the other rows
    // leave them unchecked.
    if (k.kind == ErrorKind::Transfer && !k.code.empty()) {
      EXPECT_EQ(out.fault.cls, "rpc");
      EXPECT_EQ(out.fault.code, k.code);
    }
  }
}

}  // namespace
}  // namespace korvel
