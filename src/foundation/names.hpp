// Checks of names and ids, ETag normalising, and the retry jitter.
#pragma once

#include <random>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// A channel name as a person types it: one optional leading '#', then 1-60
// of a-z 0-9 '-' '_', starting with a letter or digit. Gives the name
// without '#', or a Usage error quoting the name as typed.
Result<std::string> validate_channel_name(std::string_view name);

// The one check every id from outside the process passes before it becomes
// part of a file or lock name: 1-128 ASCII letters, digits, '.', '-' or '_',
// and neither "." nor "..". Every UUID passes.
bool is_safe_id(std::string_view id);
// A channel id that may name a mirror directory: 1-64 ASCII letters,
// digits or '-'. Workspace ids follow the same rule.
bool is_channel_id(std::string_view id);
// One name inside a directory: non-empty, no '/' or NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);
// Usage error "invalid {what} '{id}'" when the id fails is_safe_id.
Status check_safe_id(std::string_view what, std::string_view id);

// Strips leading "W/" marks and surrounding double quotes.
std::string normalize_etag(std::string_view etag);

// A uniform factor in [0.8, 1.2) drawn from the calling thread's
// cryptographically seeded generator.
double jitter_factor();
double jitter_factor(std::mt19937_64& rng);

}  // namespace korvel
