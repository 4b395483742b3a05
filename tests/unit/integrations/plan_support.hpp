// Plans made in a scratch user home, and lookups into a plan.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "integrations/install_plan.hpp"
#include "support/text_files.hpp"
#include "support/user_home.hpp"
#include "util/json.hpp"

namespace korvel::testing {

inline InstallTarget target_in(const UserHome& user, std::string_view exe = kExe) {
  return {user.home(), user.state_home(), std::string(exe)};
}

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
