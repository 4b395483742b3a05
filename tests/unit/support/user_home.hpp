// A scratch user home beside a scratch state home, for tests of what korvel
// reads and writes in the clients' files.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_home.hpp"

namespace korvel::testing {

// The executable the tests' integrations name.
inline constexpr std::string_view kExe = "/opt/korvel/bin/korvel";

// HOME is <tmp>/user, the state home <tmp>/home.
class UserHome {
 public:
  UserHome() : home_env_("HOME", (tmp_.path() / "user").string()) {
    std::filesystem::create_directory(home());
  }
  std::filesystem::path home() const { return tmp_.path() / "user"; }
  std::filesystem::path state_home() const { return tmp_.home(); }
  const std::filesystem::path& root() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  ScopedEnv home_env_;
};

}  // namespace korvel::testing
