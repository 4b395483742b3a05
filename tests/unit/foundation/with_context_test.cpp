#include <gtest/gtest.h>

#include "foundation/error.hpp"

namespace korvel {
namespace {

TEST(WithContext, PrefixesTheMessageAndKeepsWhatCodeTests) {
  struct Case {
    CommandError in;
    ErrorKind kind;
  };
  const Case cases[] = {
      {CommandError::transfer({"gone", "storage", "no_such_upload"}), ErrorKind::Transfer},
      {CommandError::denied("gone"), ErrorKind::Denied},
      {CommandError::not_logged_in("gone"), ErrorKind::NotLoggedIn},
      {CommandError::other("gone"), ErrorKind::Api},
      {CommandError::usage("gone"), ErrorKind::Api},
      {CommandError::api("gone"), ErrorKind::Api},
  };
  for (const auto& c : cases) {
    CommandError out = with_context(c.in, "S3 upload part 3");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text(), "S3 upload part 3: gone");
  }
  CommandError t = with_context(CommandError::transfer({"m", "storage", "no_such_upload"}), "x");
  EXPECT_EQ(t.fault.cls, "storage");
  EXPECT_EQ(t.fault.code, "no_such_upload");
}

}  // namespace
}  // namespace korvel
