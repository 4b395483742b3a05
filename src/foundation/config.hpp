// config.json in the state home: the default workspace. Rewrites happen
// under locks/config.lock; readers take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.hpp"

namespace korvel {

struct DefaultWorkspace {
  std::string id;
  std::string name;
};

// The default workspace when both keys hold non-empty texts; every problem
// gives nullopt.
std::optional<DefaultWorkspace> read_default_workspace();
// The same reading of the file's bytes.
std::optional<DefaultWorkspace> parse_default_workspace(std::string_view text);
// Removes both keys under the config lock, keeping every other key. true
// when default_workspace_id was present (and the file rewritten).
Result<bool> clear_default_workspace();

}  // namespace korvel
