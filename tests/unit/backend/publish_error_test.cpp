#include "backend/publish_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(PublishErrors, Classification) {
  struct Case {
    CommandError in;
    ErrorKind kind;
    std::string code, message;
  };
  const std::string conflict = "conflict (HTTP 409) [code PL002]";
  const std::vector<Case> cases = {
      {CommandError::api("old (HTTP 400) [code PL001]"), ErrorKind::Transfer, "client_too_old",
       "this Korvel is too old to publish; install the current version (old (HTTP 400) [code PL001])"},
      {CommandError::api(conflict), ErrorKind::Transfer, "generation_conflict", conflict},
      {CommandError::denied("x [code PL003]"), ErrorKind::Transfer, "layout_rejected", "x [code PL003]"},
      {CommandError::api("x [code PL004]"), ErrorKind::Transfer, "PL004", "x [code PL004]"},
      {CommandError::api("x [code PL005]"), ErrorKind::Transfer, "PL005", "x [code PL005]"},
      {CommandError::api("x [code 55000]"), ErrorKind::Denied, "", "x [code 55000]"},
      {CommandError::api("x [code 55000] [code PL003]"), ErrorKind::Transfer, "layout_rejected",
       "x [code 55000] [code PL003]"},
      {CommandError::api("x [code PL0021]"), ErrorKind::Api, "", "x [code PL0021]"},
      {CommandError::api("x [code pl001]"), ErrorKind::Api, "", "x [code pl001]"},
      {CommandError::transfer(Fault{"y [code PL002]", "http", "503"}), ErrorKind::Transfer,
       "generation_conflict", "y [code PL002]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in.text());
    CommandError out = classify_publish_error(k.in);
    EXPECT_EQ(out.kind, k.kind);
    EXPECT_EQ(out.text(), k.message);
    if (k.kind == ErrorKind::Transfer && !k.code.empty()) {
      EXPECT_EQ(out.fault.cls, "rpc");
      EXPECT_EQ(out.fault.code, k.code);
    }
  }
}

}  // namespace
}  // namespace korvel
