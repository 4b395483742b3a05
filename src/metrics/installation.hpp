// The installation identity: a random id made once per state home and kept
// in installation.json.
#pragma once

#include <filesystem>
#include <string>

namespace korvel {

struct Installation {
  std::string installation_id;  // UUID v4, lower-case
  std::string created_at;       // "YYYY-MM-DDTHH:MM:SSZ"
};

// The record at path; both texts empty when the file is missing, unreadable
// or unparsable. Never writes.
Installation read_installation(const std::filesystem::path& path);

// The state home's identity, made and stored when there is none. Never
// fails: an identity that cannot be stored is returned unsaved.
Installation load_or_create_installation();

// The pretty JSON text of installation.json, without a final newline.
std::string encode_installation(const Installation& record);

}  // namespace korvel
