// config.json in the state home: the default workspace. Rewrites happen
// under locks/config.lock; readers take no lock.
#pragma once

#include <expected>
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

// The default workspace of config.json; missing, unreadable or unusable
// reads as none.
std::optional<DefaultWorkspace> read_default_workspace();
// The default workspace in the file's bytes: both keys must hold non-empty
// texts. The file holds other settings too, so it has no encoder: writers
// change their keys in the object they read.
[[nodiscard]] std::expected<DefaultWorkspace, std::string> parse_default_workspace(std::string_view text);
// Removes both keys under the config lock, keeping every other key. true
// when default_workspace_id was present (and the file rewritten).
Result<bool> clear_default_workspace();

}  // namespace korvel
