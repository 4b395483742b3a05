// A live error is classed by what its builder knew; a record read back is
// classed by its text. Both must give the same class for every error the
// builders make, or a failure would change class once it is stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/error_text.hpp"
#include "backend/http.hpp"
#include "foundation/error_class.hpp"
#include "store/s3_replies.hpp"

namespace korvel {
namespace {

using namespace error_class_detail;

// What the text reader makes of the error's text: the record rule for an
// Api error, the status alone for a Denied one.
ErrorClass read_back(const CommandError& e) {
  if (e.kind != ErrorKind::Denied) return classify_error_text(e.text());
  auto status = find_http_status(e.text());
  return {"denied", status ? status_code_text(*status) : std::nullopt};
}

std::string show(const ErrorClass& c) { return c.cls + "/" + c.code.value_or("-"); }

// The Api error a command makes of another error by adding to its text.
CommandError carried(const CommandError& e) { return CommandError::api(e.text() + " (advice)", cause_of(e)); }

std::string s3_body(const std::string& code, const std::string& message) {
  return "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
}

TEST(RefusalClass, TheCauseAndTheTextGiveOneClass) {
  const std::string c41(41, 'C');
  const std::vector<CommandError> errors = {
      status_error(409, R"({"message":"dup","code":"23505"})"),
      status_error(406, R"({"message":"none","code":"PGRST116"})"),
      status_error(406, R"({"message":"none","code":"pgrst116"})"),
      status_error(400, R"({"message":"short","code":"2350"})"),
      status_error(404, R"({"error":"NoSuchKey","message":"gone"})"),
      status_error(404, R"({"error":"Weird_Thing","message":"gone"})"),
      status_error(404, R"({"error":"no such key","message":"gone"})"),
      status_error(409, R"({"message":"long","code":")" + c41 + R"("})"),
      status_error(400, R"({"code":"a.b","message":"dotted"})"),
      status_error(403, R"({"code":"C","message":""})"),
      status_error(401, R"({"message":"expired","code":"PGRST301"})"),
      status_error(403, R"({"message":"no","error":"AccessDenied"})"),
      status_error(500, "<html>oops</html>"),
      status_error(304, ""),
      status_error(700, R"({"message":"odd"})"),
      denied_error(400, R"({"statusCode":"403","error":"AccessDenied","message":"m"})"),
      s3_error_fault(404, s3_body("NoSuchKey", "gone")),
      s3_error_fault(400, s3_body("InvalidPart", "")),
      s3_error_fault(403, s3_body("AccessDenied", "no")),
      s3_error_fault(401, ""),
      s3_error_fault(500, ""),
      s3_error_fault(400, s3_body("Bad&#10;Code", "one&#10;two")),
      // Errors carried on in another error's words.
      carried(status_error(429, R"({"message":"slow","code":"P0001"})")),
      carried(status_error(503, R"({"message":"busy"})")),
      carried(status_error(500, R"({"message":"boom","error":"InternalError"})")),
      carried(s3_error_fault(404, s3_body("NoSuchUpload", "gone"))),
      carried(CommandError::transfer(network_fault({"refused", false, false, false}, false))),
      carried(CommandError::transfer(network_fault({"reset by peer", false, false, true}, false))),
      carried(CommandError::transfer(network_fault({"stalled", true, true, false}, true))),
      carried(CommandError::api("function response was not JSON")),
  };
  for (const CommandError& e : errors) {
    SCOPED_TRACE(e.text());
    ASSERT_TRUE(e.kind == ErrorKind::Api || e.kind == ErrorKind::Denied);
    EXPECT_EQ(show(classify_error(e)), show(read_back(e)));
  }
}

// The server's words inside a message cannot choose the class of the live
// error: only the status and the code its builder read do.
TEST(RefusalClass, TheServersWordsDoNotChooseIt) {
  struct Case {
    CommandError error;
    ErrorClass cls;
  } cases[] = {
      {status_error(500, R"({"message":"x [code 23505]"})"), {"http", "500"}},
      {status_error(400, R"({"message":"network error: timed out"})"), {"http", "400"}},
      {status_error(404, R"({"message":"y [error NoSuchKey]"})"), {"http", "404"}},
      {status_error(403, R"j({"message":"z (HTTP 500)"})j"), {"denied", "403"}},
      {s3_error_fault(404, s3_body("NoSuchKey", "w [code 23505]")), {"storage", "NoSuchKey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(show(classify_error(c.error)), show(c.cls));
  }
}

}  // namespace
}  // namespace korvel
