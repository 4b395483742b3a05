// Checks of names and ids, ETag normalising, and the retry jitter.
#pragma once

#include <compare>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.hpp"

namespace korvel {

// A channel name as a person types it: one optional leading '#', then 1-60
// of a-z 0-9 '-' '_', starting with a letter or digit. Gives the name
// without '#', or a Usage error quoting the name as typed.
Result<std::string> validate_channel_name(std::string_view name);

// A client's session id as it names a session: 1-128 ASCII letters, digits,
// '.', '-' or '_'. "." and ".." pass: alone they are no file name.
bool is_session_id(std::string_view id);

// The one check every id from outside the process passes before it becomes
// part of a file or lock name: is_session_id, and neither "." nor "..".
// Every UUID passes.
bool is_safe_id(std::string_view id);
// A channel id that may name a mirror directory: 1-64 ASCII letters,
// digits or '-'. Workspace ids follow the same rule.
bool is_channel_id(std::string_view id);
// One name inside a directory: non-empty, no '/' or NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);

// An id that passed is_safe_id. Only check and parse make one, where a reply,
// record or argument is read; the path builders take nothing else, so no
// path is formed from an unchecked id.
class SafeId {
 public:
  // The id, or the Usage error "invalid {what} '{id}'".
  static Result<SafeId> check(std::string_view what, std::string_view id);
  // The id, or nullopt when it fails is_safe_id.
  static std::optional<SafeId> parse(std::string_view id);

  const std::string& str() const { return id_; }
  operator std::string_view() const { return id_; }
  bool operator==(const SafeId&) const = default;
  std::strong_ordering operator<=>(const SafeId&) const = default;

 private:
  explicit SafeId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The id as a SafeId when it passes is_channel_id.
std::optional<SafeId> parse_channel_id(std::string_view id);

// "invalid {what} '{id}'", the id through display_text: how a refused id,
// most often a server's, is named in an error line it cannot extend.
std::string invalid_id_text(std::string_view what, std::string_view id);

// Strips leading "W/" marks and surrounding double quotes.
std::string normalize_etag(std::string_view etag);

// A uniform factor in [0.8, 1.2) drawn from the calling thread's
// cryptographically seeded generator.
double jitter_factor();
double jitter_factor(std::mt19937_64& rng);

}  // namespace korvel
