/*
 * Tests two things. with_context puts "context: " before an error's message and keeps its kind,
 * ApiCause and fault class and code. cause_of reads a network outcome from a transfer fault's
 * class and takes the HTTP status only from an attached refused cause.
 */
#include <gtest/gtest.h>

#include "foundation/error.hpp"

namespace korvel {
namespace {

TEST(WithContext, PrefixesTheMessageAndKeepsWhatCodeTests) {
  const ApiCause refused = ApiCause::refused(404, ApiCause::Member::Error, "NoSuchUpload");
  struct Case {
    CommandError in;
    ErrorKind kind;
    ApiCause cause;
  };
  // The last column is the cause each error was built with; with_context must pass it through
  // unchanged. other, usage and api all come out with kind Api.
  const Case cases[] = {
      {CommandError::transfer({"gone", "storage", "no_such_upload"}, refused), ErrorKind::Transfer, refused},
      {CommandError::denied("gone", ApiCause::refused(403)), ErrorKind::Denied, ApiCause::refused(403)},
      {CommandError::not_logged_in("gone"), ErrorKind::NotLoggedIn, {}},
      {CommandError::other("gone"), ErrorKind::Api, {}},
      {CommandError::usage("gone"), ErrorKind::Api, {}},
      {CommandError::api("gone"), ErrorKind::Api, {}},
      {CommandError::api("gone", refused), ErrorKind::Api, refused},
  };
  for (const auto& c : cases) {
    CommandError out = with_context(c.in, "S3 upload part 3");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text(), "S3 upload part 3: gone");
    EXPECT_EQ(out.cause, c.cause);
  }
  // Built without a cause, the transfer error still keeps its fault class and code through
  // with_context.
  CommandError t = with_context(CommandError::transfer({"m", "storage", "no_such_upload"}), "x");
  EXPECT_EQ(t.fault.cls, "storage");
  EXPECT_EQ(t.fault.code, "no_such_upload");
}

// An exchange that got no answer carries on as a network failure.
TEST(CauseOf, NetworkFaultsBecomeNetworkFailures) {
  using Network = ApiCause::Network;
  // Fault class "timeout" gives TimedOut and "network" gives Failed. Every other class and kind
  // gives None, with a status only where a refused cause was attached.
  struct Case {
    CommandError in;
    Network network;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {CommandError::transfer({"network error: x (timed out)", "timeout", "header"}), Network::TimedOut, {}},
      {CommandError::transfer({"network error: x", "network", "reset"}), Network::Failed, {}},
      {CommandError::transfer({"m (HTTP 429)", "http", "429"}, ApiCause::refused(429)), Network::None, 429},
      {CommandError::transfer({"m", "local_io", "permission"}), Network::None, {}},
      {CommandError::denied("m (HTTP 403)", ApiCause::refused(403)), Network::None, 403},
      {CommandError::api("m"), Network::None, {}},
  };
  for (const auto& c : cases) {
    ApiCause cause = cause_of(c.in);
    EXPECT_EQ(cause.network, c.network) << c.in.text();
    EXPECT_EQ(cause.http_status, c.status) << c.in.text();
  }
}

}  // namespace
}  // namespace korvel
