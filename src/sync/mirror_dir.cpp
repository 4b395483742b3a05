#include "sync/mirror_dir.hpp"

#include <string>

#include "foundation/state_home.hpp"

namespace korvel {

std::filesystem::path mirror_root() { return korvel_home() / "mirror"; }

std::filesystem::path channel_mirror_dir(std::string_view channel_id) {
  return mirror_root() / std::string(channel_id);
}

}  // namespace korvel
