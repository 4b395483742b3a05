#include "foundation/files.hpp"

namespace korvel {

Status write_file_atomic(const fs::path&, std::string_view, mode_t) { return {}; }
fs::path atomic_temp_path(const fs::path& path, long, std::uint64_t) { return path; }
Status create_parent_dir(const fs::path&) { return {}; }
Status create_dir_all(const fs::path&, mode_t) { return {}; }
void fsync_parent_dir(const fs::path&) {}
std::expected<std::string, int> read_file(const fs::path&) { return std::unexpected(0); }
Result<UniqueFd> lock_file_exclusive(const fs::path&) { return UniqueFd(); }
Result<UniqueFd> open_lock_file(const fs::path&, mode_t) { return UniqueFd(); }
Result<bool> try_lock(int, LockKind) { return false; }
Result<bool> try_lock_until(int, LockKind, std::uint64_t, std::chrono::milliseconds) { return false; }
fs::path channel_lock_path(std::string_view) { return {}; }
Result<std::optional<UniqueFd>> lock_channel_shared_until(std::string_view, std::uint64_t) {
  return std::nullopt;
}
Result<std::optional<UniqueFd>> lock_channel_exclusive_until(std::string_view, std::uint64_t) {
  return std::nullopt;
}
std::string store_lock_channel_id(std::string_view w) { return "store-" + std::string(w); }
Result<std::optional<UniqueFd>> take_transfer_slot() { return std::nullopt; }
Result<std::optional<UniqueFd>> try_lock_named(const fs::path&) { return std::nullopt; }

}  // namespace korvel
