#include "foundation/state_home.hpp"

namespace korvel {

std::filesystem::path korvel_home() { return ".korvel"; }
std::filesystem::path doorway_log_path() { return korvel_home() / "log" / "doorway.jsonl"; }
std::filesystem::path lock_path(std::string_view name) {
  return korvel_home() / "locks" / (std::string(name) + ".lock");
}
std::filesystem::path config_path() { return korvel_home() / "config.json"; }
std::string backend_url() { return {}; }
std::string backend_region() { return {}; }
std::string storage_access_key_id() { return {}; }
std::string anon_key() { return {}; }
std::string accept_link(std::string_view) { return {}; }
std::optional<std::string> env_setting(const char*) { return std::nullopt; }

}  // namespace korvel
