// The installation identity: a random id made once per state home and kept
// in installation.json.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct Installation {
  std::string installation_id;  // UUID v4, lower-case
  std::string created_at;       // "YYYY-MM-DDTHH:MM:SSZ"
};

// The pretty JSON text of installation.json, without a final newline.
std::string encode_installation(const Installation& record);
// Missing keys read as empty; a known key that is not a string, a repeated
// key or text that is not a JSON object makes the record unusable.
[[nodiscard]] std::expected<Installation, std::string> parse_installation(std::string_view text);

// The record at path; nullopt when missing, unreadable or unusable. Never
// writes.
std::optional<Installation> read_installation(const std::filesystem::path& path);

// The state home's identity, made and stored when there is none. Never
// fails: an identity that cannot be stored is returned unsaved.
Installation load_or_create_installation();

}  // namespace korvel
