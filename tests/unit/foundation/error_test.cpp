#include "foundation/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvel {
namespace {

TEST(CommandError, LabelsAndExitStatus) {
  struct Case {
    CommandError error;
    std::string_view label;
    int status;
  } cases[] = {
      {CommandError::usage(""), "usage", 1},         {CommandError::api("a"), "api", 1},
      {CommandError::auth("a"), "auth", 1},          {CommandError::denied("a"), "denied", 1},
      {CommandError::not_logged_in("a"), "not_logged_in", 2},
      {CommandError::transfer({"m", "local_io", "disk_full"}), "transfer", 1},
      {CommandError::other("a"), "other", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.outcome_label(), c.label);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
  EXPECT_EQ(CommandError::transfer({"m", "local_io", "disk_full"}).text(), "m");
  EXPECT_EQ(CommandError::usage("").text(), "");
}

TEST(IoError, Classification) {
  struct Case {
    int errnum;
    ErrorKind kind;
    const char* code;
  } cases[] = {
      {EACCES, ErrorKind::Transfer, "permission"}, {EPERM, ErrorKind::Transfer, "permission"},
      {ENOSPC, ErrorKind::Transfer, "disk_full"},  {EDQUOT, ErrorKind::Transfer, "disk_full"},
      {ENOENT, ErrorKind::Other, nullptr},         {EROFS, ErrorKind::Other, nullptr},
  };
  for (const auto& c : cases) {
    CommandError e = io_error_to_error(c.errnum);
    EXPECT_EQ(e.kind, c.kind);
    std::string suffix = " (os error " + std::to_string(c.errnum) + ")";
    EXPECT_TRUE(e.text().ends_with(suffix)) << e.text();
    if (c.code) {
      EXPECT_EQ(e.fault.cls, "local_io");
      EXPECT_EQ(e.fault.code, c.code);
    }
  }
}

}  // namespace
}  // namespace korvel
