/*
 * Tests describe_api_error, which keeps an error's text up to its first newline, dropping a "\r"
 * right before it, and takes class and code from the error's cause or fault rather than from the
 * kept line; the time argument is copied unchanged.
 */
#include "foundation/fault_record.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(DescribeApiError, FirstLineAndClass) {
  const ApiCause dup = ApiCause::refused(409, ApiCause::Member::Code, "23505");
  // "\r\n" is cut whole, leaving "dup" rather than "dup\r".
  FaultRecord r = describe_api_error(CommandError::api("dup\r\nmore (HTTP 409) [code 23505]", dup), 77);
  EXPECT_EQ(r.message, "dup");
  EXPECT_EQ(r.cls, "rpc");  // classified by the cause, not by the line kept
  EXPECT_EQ(r.at_unix, 77u);
  r = describe_api_error(CommandError::api("dup (HTTP 409) [code 23505]\nsecond", dup), 1);
  EXPECT_EQ(r.message, "dup (HTTP 409) [code 23505]");
  EXPECT_EQ(r.cls, "rpc");
  EXPECT_EQ(r.code, "23505");
  r = describe_api_error(CommandError::transfer({"network error: x (timed out)", "timeout", "header"}), 5);
  EXPECT_EQ(r.cls, "timeout");
  EXPECT_EQ(r.code, "header");
  EXPECT_EQ(r.message, "network error: x (timed out)");
  r = describe_api_error(CommandError::usage(""), 0);
  EXPECT_EQ(r.message, "");
  // A lone "\r" is not a line break, so "a\rb" survives.
  r = describe_api_error(CommandError::usage("a\rb\nc"), 0);
  EXPECT_EQ(r.message, "a\rb");
}

}  // namespace
}  // namespace korvel
