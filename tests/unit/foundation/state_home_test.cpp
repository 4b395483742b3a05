/*
 * Tests how the state home and the backend settings come from the environment. KORVEL_HOME is used
 * as given when it is set, non-empty and valid UTF-8. Otherwise HOME, then the password database,
 * then the current directory gives <home>/.korvel. The backend URL, region, storage key id, anon
 * key and accept link each read a variable, with region and key id derived from the URL and the
 * rest falling back to build defaults.
 */
#include "foundation/state_home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include "build_settings.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::ScopedEnv;
using Opt = std::optional<std::string>;

// Home directory from the password database, empty when there is no entry.
std::string passwd_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// KORVEL_HOME is taken verbatim, even relative or with an unexpanded tilde. An empty or non-UTF-8
// value is ignored, and an empty or unset HOME defers to the password database.
TEST(StateHome, Resolution) {
  struct Case {
    Opt korvel_home, home;
    std::string expected;
  } cases[] = {
      {"/srv/state", "/home/u", "/srv/state"},
      {"relative/dir", "/home/u", "relative/dir"},
      {"~/x", "/home/u", "~/x"},
      {"", "/home/u", "/home/u/.korvel"},
      {"bad\xff", "/home/u", "/home/u/.korvel"},
      {std::nullopt, "/home/u/", "/home/u/.korvel"},
      {std::nullopt, "", passwd_home().empty() ? "./.korvel" : passwd_home() + "/.korvel"},
      {std::nullopt, std::nullopt, passwd_home().empty() ? "./.korvel" : passwd_home() + "/.korvel"},
  };
  for (const auto& c : cases) {
    ScopedEnv kh("KORVEL_HOME", c.korvel_home);
    ScopedEnv h("HOME", c.home);
    // Normalizing both sides lets "/home/u/" and "/home/u" give the same path.
    EXPECT_EQ(korvel_home().lexically_normal(), std::filesystem::path(c.expected).lexically_normal())
        << c.korvel_home.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

TEST(BackendSettings, DerivedFromUrl) {
  std::string suffix = build::kPlatformDomainSuffix;
  struct Case {
    Opt url;
    std::string base, region, key_id;
  } cases[] = {
      {"http://localhost/", "http://localhost", "local", "stub"},
      {"http://127.0.0.1:54321//", "http://127.0.0.1:54321", "local", "stub"},
      {"http://LocalHost:8000", "http://LocalHost:8000", "local", "stub"},
      {"http://[::1]:54321", "http://[::1]:54321", "us-west-1", "stub"},
      {"http://localhost.example", "http://localhost.example", "us-west-1", "stub"},
      {"", "", "us-west-1", "stub"},
      {"///", "", "us-west-1", "stub"},
      {"not a url", "not a url", "us-west-1", "stub"},
      {"https://abcd" + suffix, "https://abcd" + suffix, "us-west-1", "abcd"},
      {"https://abcd.storage" + suffix + "/", "https://abcd.storage" + suffix, "us-west-1", "abcd"},
      {"https://abcd.storage.storage" + suffix, "https://abcd.storage.storage" + suffix, "us-west-1", "abcd"},
      {"https://abcd" + suffix + ".evil.test", "https://abcd" + suffix + ".evil.test", "us-west-1", "stub"},
      {std::nullopt, build::kDefaultBackendUrl, "us-west-1", "stub"},
  };
  // Overrides are cleared so that only the URL drives region and key id.
  ScopedEnv region("KORVEL_SUPABASE_REGION", std::nullopt);
  ScopedEnv key("KORVEL_STORAGE_ACCESS_KEY_ID", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv url("KORVEL_SUPABASE_URL", c.url);
    EXPECT_EQ(backend_url(), c.base) << c.url.value_or("(unset)");
    EXPECT_EQ(backend_region(), c.region) << c.url.value_or("(unset)");
    EXPECT_EQ(storage_access_key_id(), c.key_id) << c.url.value_or("(unset)");
  }
}

// An override counts when set, even to empty, but a non-UTF-8 value is ignored. A bad region falls
// back to local, derived from the localhost URL, and a bad anon key falls back to the build
// default.
TEST(BackendSettings, OverridesCountWhenSetAndUtf8) {
  ScopedEnv url("KORVEL_SUPABASE_URL", "http://localhost");
  struct Case {
    const char* var;
    Opt value;
    std::string (*get)();
    std::string expected;
  } cases[] = {
      {"KORVEL_SUPABASE_REGION", "eu-central-1", backend_region, "eu-central-1"},
      {"KORVEL_SUPABASE_REGION", "", backend_region, ""},
      {"KORVEL_SUPABASE_REGION", "\xc3(", backend_region, "local"},
      {"KORVEL_STORAGE_ACCESS_KEY_ID", "key1", storage_access_key_id, "key1"},
      {"KORVEL_STORAGE_ACCESS_KEY_ID", "", storage_access_key_id, ""},
      {"KORVEL_ANON_KEY", "anon.jwt.x", anon_key, "anon.jwt.x"},
      {"KORVEL_ANON_KEY", "", anon_key, ""},
      {"KORVEL_ANON_KEY", std::nullopt, anon_key, build::kDefaultAnonKey},
      {"KORVEL_ANON_KEY", "\xff", anon_key, build::kDefaultAnonKey},
  };
  for (const auto& c : cases) {
    ScopedEnv v(c.var, c.value);
    EXPECT_EQ(c.get(), c.expected) << c.var << "=" << c.value.value_or("(unset)");
  }
}

// The defaults point at a host under the reserved .invalid domain, which never resolves.
TEST(BackendSettings, DefaultsArePlaceholdersOnReservedHost) {
  ScopedEnv url("KORVEL_SUPABASE_URL", std::nullopt);
  ScopedEnv base("KORVEL_ACCEPT_BASE", std::nullopt);
  EXPECT_TRUE(backend_url().ends_with(".invalid"));
  EXPECT_TRUE(accept_link("t").starts_with("https://"));
  EXPECT_TRUE(accept_link("t").ends_with(".invalid/accept/?t=t"));
}

// The token is form-encoded: space becomes +, and everything but letters, digits and -_.* is
// percent-encoded in upper-case hex, including ~ / + = and each non-ASCII byte. "?t=" is appended
// to the base with no slash added, and an empty base yields just the query.
TEST(AcceptLink, FormEncodedToken) {
  struct Case {
    Opt base;
    std::string token, expected;
  } cases[] = {
      {std::nullopt, "a b&c", std::string(build::kDefaultAcceptBase) + "?t=a+b%26c"},
      {"https://x.test/accept/", "AbZ09-_.*~/+=", "https://x.test/accept/?t=AbZ09-_.*%7E%2F%2B%3D"},
      {"https://x.test/join", "tok", "https://x.test/join?t=tok"},
      {"", "\xc3\xa9", "?t=%C3%A9"},
  };
  for (const auto& c : cases) {
    ScopedEnv base("KORVEL_ACCEPT_BASE", c.base);
    EXPECT_EQ(accept_link(c.token), c.expected);
  }
}

}  // namespace
}  // namespace korvel
