/*
 * Tests CommandError's outcome labels and exit statuses, and how OS failures become errors.
 * io_error_to_error takes errno values and from_io_error takes std::error_code values; permission
 * and out-of-space failures become Transfer errors with a local_io fault, and others become Other.
 * fault_is must match both class and code.
 */
#include "foundation/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvel {
namespace {

// Only not_logged_in exits with 2; every other kind exits with 1.
TEST(CommandError, LabelsAndExitStatus) {
  struct Case {
    CommandError error;
    std::string_view label;
    int status;
  } cases[] = {
      {CommandError::usage(""), "usage", 1},
      {CommandError::api("a"), "api", 1},
      {CommandError::auth("a"), "auth", 1},
      {CommandError::denied("a"), "denied", 1},
      {CommandError::not_logged_in("a"), "not_logged_in", 2},
      {CommandError::transfer({"m", "local_io", "disk_full"}), "transfer", 1},
      {CommandError::other("a"), "other", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.outcome_label(), c.label);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
  // A transfer error's text is its Fault message.
  EXPECT_EQ(CommandError::transfer({"m", "local_io", "disk_full"}).text(), "m");
  EXPECT_EQ(CommandError::usage("").text(), "");
}

// EPERM joins EACCES as "permission" and EDQUOT joins ENOSPC as "disk_full"; ENOENT and EROFS stay
// Other. Each text ends with the errno in " (os error N)".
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

// An error raised without an OS number keeps its own text and is classified
// by the condition it stands for.
class FakeIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fake-io"; }
  std::string message(int v) const override { return "fake failure " + std::to_string(v); }
  // Values 1 and 2 map onto standard conditions while the raw values stay in this category, so
  // classification must go through default_error_condition rather than compare numbers.
  std::error_condition default_error_condition(int v) const noexcept override {
    switch (v) {
      case 1:
        return std::errc::permission_denied;
      case 2:
        return std::errc::no_space_on_device;
      default:
        return {v, *this};
    }
  }
};

TEST(IoError, ErrorsWithoutOsNumber) {
  static const FakeIoCategory category;
  struct Case {
    int value;
    ErrorKind kind;
    const char* code;
  } cases[] = {{1, ErrorKind::Transfer, "permission"},
               {2, ErrorKind::Transfer, "disk_full"},
               {3, ErrorKind::Other, nullptr}};
  for (const auto& c : cases) {
    CommandError e = from_io_error(std::error_code(c.value, category));
    EXPECT_EQ(e.kind, c.kind);
    // The text is the category's own message, with no os-error suffix.
    EXPECT_EQ(e.text(), "fake failure " + std::to_string(c.value));
    if (c.code) {
      EXPECT_EQ(e.fault.code, c.code);
    }
  }
  // An error in the generic category classifies the same way.
  EXPECT_EQ(from_io_error(std::make_error_code(std::errc::permission_denied)).fault.code, "permission");
}

TEST(CommandError, FaultIsMatchesClassAndCode) {
  auto e = CommandError::transfer(Fault{"m", "storage", "no_such_upload"});
  EXPECT_TRUE(fault_is(e, "storage", "no_such_upload"));
  EXPECT_FALSE(fault_is(e, "storage", "EntityTooLarge"));
  // An api error carries no matching fault, so it never matches.
  EXPECT_FALSE(fault_is(CommandError::api("m"), "storage", "no_such_upload"));
}

}  // namespace
}  // namespace korvel
