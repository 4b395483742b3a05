// The state home and the backend settings with their built-in defaults.
// The environment is read again on every call; nothing here fails. The
// paths under the state home are in state_paths.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// KORVEL_HOME when set, valid UTF-8 and non-empty (unchanged); else the
// user's home joined with ".korvel"; else "./.korvel".
std::filesystem::path korvel_home();
// The user's home: HOME when set and non-empty, else the password
// database's entry; empty when neither gives one.
std::filesystem::path user_home();

// KORVEL_SUPABASE_URL or the built-in URL, without trailing slashes.
std::string backend_url();
// KORVEL_SUPABASE_REGION, else "local" for localhost/127.0.0.1, else "us-west-1".
std::string backend_region();
// KORVEL_STORAGE_ACCESS_KEY_ID, else the project reference of a hosted
// backend host, else "stub".
std::string storage_access_key_id();
// KORVEL_ANON_KEY or the built-in key.
std::string anon_key();
// The accept page (KORVEL_ACCEPT_BASE or the built-in one), "?t=" and the
// form-encoded token.
std::string accept_link(std::string_view token);

// An environment variable when it is set and valid UTF-8 (empty counts).
std::optional<std::string> env_setting(const char* name);

}  // namespace korvel
