// A scratch user home and state home for planning and installing, and
// lookups into a plan.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integrations/install_plan.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel::testing {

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
  InstallTarget target(std::string_view exe = kExe) const { return {home(), state_home(), std::string(exe)}; }

 private:
  TempDir tmp_;
  ScopedEnv home_env_;
};

// The planned write of path, or nullptr.
inline const PlannedWrite* planned(const InstallPlan& plan, const std::filesystem::path& path) {
  for (const PlannedWrite& w : plan.writes)
    if (w.path == path) return &w;
  return nullptr;
}

// The planned contents of path parsed as JSON (null when not planned).
inline Json planned_json(const InstallPlan& plan, const std::filesystem::path& path) {
  const PlannedWrite* w = planned(plan, path);
  return w ? json::parse(w->contents).value_or(Json()) : Json();
}

}  // namespace korvel::testing
