#include "foundation/error_class.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using std::nullopt;
using Code = std::optional<std::string>;

TEST(ClassifyErrorText, Table) {
  struct Case {
    std::string text;
    std::string cls;
    Code code;
  } cases[] = {
      {"request failed: network error: operation timed out", "timeout", nullopt},
      {"network error: connection refused", "network", nullopt},
      {"x network error: read timeout", "timeout", nullopt},
      {"insert failed (HTTP 409) [code 23505]", "rpc", "23505"},
      {"x (HTTP 406) [code PGRST116]", "rpc", "PGRST116"},
      {"x (HTTP 406) [code pgrst116]", "rpc", nullopt},
      {"x (HTTP 400) [code 2350]", "rpc", nullopt},
      {"x (HTTP 400) [code PL001]", "rpc", "PL001"},
      {"object missing (HTTP 404) [error NoSuchKey]", "storage", "NoSuchKey"},
      {"object missing (HTTP 404) [error Weird_Thing]", "storage", "other"},
      {"object missing (HTTP 404) [error no such key]", "http", "404"},
      {"x (HTTP 400) [code ]", "http", "400"},
      {"x (HTTP 400) [code " + std::string(41, 'A') + "]", "http", "400"},
      {"x [code " + std::string(40, 'A') + "]", "rpc", nullopt},
      {"forbidden (HTTP 403)", "denied", "403"},
      {"no token (HTTP 401)", "denied", "401"},
      {"(HTTP 42)", "http", nullopt},
      {"(HTTP +404)", "http", "404"},
      {"(HTTP 65536)", "other", nullopt},
      {"(HTTP -1)", "other", nullopt},
      {"(HTTP )", "other", nullopt},
      {"(HTTP 500", "other", nullopt},
      {"read /x/y: permission denied", "local_io", nullopt},
      {"materialize x", "local_io", nullopt},
      {"state: broken", "local_io", nullopt},
      {"reading /x", "other", nullopt},
      {"materialize", "other", nullopt},
      {"", "other", nullopt},
  };
  for (const auto& c : cases) {
    ErrorClass got = classify_error_text(c.text);
    EXPECT_EQ(got.cls, c.cls) << c.text;
    EXPECT_EQ(got.code, c.code) << c.text;
  }
}

TEST(ClassifyError, ByVariant) {
  struct Case {
    CommandError error;
    std::string cls;
    Code code;
  } cases[] = {
      {CommandError::usage("x (HTTP 404)"), "other", nullopt},
      {CommandError::auth("bad (HTTP 400)"), "other", nullopt},
      {CommandError::api("request failed: network error: operation timed out"), "other", nullopt},
      {CommandError::api("network error: operation timed out"), "timeout", nullopt},
      {CommandError::api("network error: refused"), "network", nullopt},
      {CommandError::api("forbidden (HTTP 403)"), "http", "403"},
      {CommandError::api("dup (HTTP 409) [code 23505]"), "rpc", "23505"},
      {CommandError::api("gone (HTTP 404) [error NoSuchKey]"), "storage", "NoSuchKey"},
      {CommandError::api("strange"), "other", nullopt},
      {CommandError::denied("forbidden (HTTP 403)"), "denied", "403"},
      {CommandError::denied("no rights"), "denied", nullopt},
      {CommandError::not_logged_in("Not logged in."), "not_logged_in", nullopt},
      {CommandError::transfer({"m", "http", "429"}), "http", "429"},
      {CommandError::transfer({"m", "timeout", "header"}), "timeout", "header"},
      {CommandError::transfer({"m", "network", nullopt}), "network", nullopt},
      {CommandError::other("disk"), "local_io", nullopt},
  };
  for (const auto& c : cases) {
    ErrorClass got = classify_error(c.error);
    EXPECT_EQ(got.cls, c.cls) << c.error.text();
    EXPECT_EQ(got.code, c.code) << c.error.text();
  }
}

TEST(ErrorClassName, KnownWordsOnly) {
  for (std::string_view w :
       {"network", "timeout", "rpc", "storage", "denied", "http", "not_logged_in", "local_io", "none"})
    EXPECT_EQ(error_class_name(w), w);
  EXPECT_EQ(error_class_name("Network"), "other");
  EXPECT_EQ(error_class_name(""), "other");
  EXPECT_EQ(error_class_name("reset"), "other");
}

}  // namespace
}  // namespace korvel
