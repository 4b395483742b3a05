// The doorway registry's two records and their codecs: a doorway's
// registration (doorways/<pid>.json: whom it serves, on which build) and
// its image record (lifecycle/images/<pid>.json: the image it runs, and
// whether it is about to exec another). Each is written as one compact
// line, keys in declared order; the readers are strict about the required
// keys and give the optional ones their defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The outcome of a doorway's latest refresh attempt.
struct RefreshInfo {
  std::string state;
  std::string reason;
  std::uint32_t attempts = 0;
  double at = 0;
};

struct Registration {
  std::uint32_t pid = 0;
  std::string started;
  std::string build_id;
  std::string label;
  std::string version;
  std::string executable;
  double registered_unix = 0;
  std::uint32_t refresh_count = 0;
  std::optional<std::string> refreshed_from{};
  std::optional<RefreshInfo> refresh{};
  std::optional<std::string> client_wording{};
};

struct ImageRecord {
  std::uint32_t pid = 0;
  std::string started;
  std::string home;
  std::string build_id;
  std::string version;
  std::optional<std::string> previous_build{};
  std::uint32_t refresh_count = 0;
  std::string state;  // "running" or "transitioning"
  std::optional<std::string> target_build{};
  double at = 0;
};

// The records as written: compact, declared key order.
std::string encode_registration(const Registration& record);
std::string encode_image_record(const ImageRecord& record);
// The readers, with their defaults for the optional keys; the error is
// never shown to anyone.
[[nodiscard]] std::expected<Registration, std::string> parse_registration(std::string_view text);
[[nodiscard]] std::expected<ImageRecord, std::string> parse_image_record(std::string_view text);
// The record in the file at path; nullopt when missing, unreadable or
// unusable.
std::optional<Registration> read_registration(const std::filesystem::path& path);
std::optional<ImageRecord> read_image_record(const std::filesystem::path& path);

}  // namespace korvel
