// The operator reset's journal: one record kept outside the state home
// that says what the inventory found and how far the reset has got, so that
// every step can be resumed; its lock file; and the admission marker
// lifecycle/reset.json that closes the state home while the reset runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "foundation/state_home.hpp"

namespace korvel {

// One running korvel process that uses the state home. Keys in this order.
struct RunningProcess {
  std::uint32_t pid = 0;
  std::string started;   // as the process table prints it
  std::string build_id;  // 64 hex digits, "unknown" or "transitioning"
  bool current_build = false;
  bool operator==(const RunningProcess&) const = default;
};

// The journal. Keys in this order.
struct Receipt {
  std::uint32_t schema_version = 1;
  std::string reset_id;
  std::string user;
  std::string user_home;
  std::string state_home;
  std::string phase;
  std::optional<std::string> previous_lifecycle_id;
  std::optional<std::string> lifecycle_id;
  bool admission_closed = false;
  std::vector<std::string> integrated_clients;
  bool managed_codex_hook = false;
  bool signed_out = false;
  bool application_state_empty = false;
  bool integration_verified = false;
  std::optional<std::string> verified_at;
  std::string inventory_digest;
  std::vector<RunningProcess> running_processes;
  bool operator==(const Receipt&) const = default;
};

// The phases, in the order a reset passes through them. A journal may hold
// another text; only these are written.
namespace reset_phase {
inline constexpr std::string_view kInventoried = "inventoried";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kPurged = "purged";
inline constexpr std::string_view kRepaired = "repaired";
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kReopened = "reopened";
}  // namespace reset_phase

// The command's explicit targets, which the journal must name exactly.
struct ResetTargets {
  std::string user;
  std::filesystem::path user_home;
  std::filesystem::path state_home;
  std::string reset_id;
};

// Whether two paths name the same place component by component ("/a/b/"
// and "/a/./b" are "/a/b"; nothing is resolved on disk).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Usage error unless mode may continue from an existing journal's phase.
Status check_mode_accepts(ResetMode mode, std::string_view phase);

// The journal's text: pretty JSON (two-space indent), no final newline.
std::string encode_receipt(const Receipt& receipt);
// The record from the whole journal text; the reader's message, ending in
// " at line L column C", when it is not one.
[[nodiscard]] std::expected<Receipt, std::string> parse_receipt(std::string_view bytes);
// encode_receipt written to the journal atomically, 0600.
Status write_reset_receipt(const std::filesystem::path& journal, const Receipt& receipt);
// The same keys in the same order, compact: the line the command prints.
std::string receipt_compact_json(const Receipt& receipt);

// The journal path with its extension replaced by "lock" (".lock" added
// when it has none): reset-7.json -> reset-7.lock, .journal -> .journal.lock.
std::filesystem::path journal_lock_path(const std::filesystem::path& journal);

// Usage "explicit targets do not match the reset journal" unless the journal
// is schema 1 and names these targets (ids byte for byte, paths by component).
Status check_receipt_binding(const Receipt& receipt, const ResetTargets& targets);

// The marker's text: {"reset_id":...}, compact.
std::string encode_reset_marker(std::string_view reset_id);
// Its reset_id: the parser's message when the text is not JSON, "invalid
// reset admission marker" when it holds no text reset_id.
[[nodiscard]] std::expected<std::string, std::string> parse_reset_marker(std::string_view text);
// Writes lifecycle/reset.json under home, 0600.
Status write_reset_marker(const std::filesystem::path& home, std::string_view reset_id);
// The reset_id of lifecycle/reset.json under home: the I/O error when it
// cannot be read, Usage with parse_reset_marker's reason when it is not
// usable.
Result<std::string> read_reset_marker(const std::filesystem::path& home = korvel_home());

}  // namespace korvel
