/*
 * Decides whether a state home may be purged, in two stages. check_purge_target first rejects bad
 * locations: around the user home, inside client configuration directories, containing the
 * executable, or holding a .git entry. It then demands proof that the directory is a state home:
 * its default path, opted-in emptiness, an old enough lifecycle id, a complete sign-in or an
 * integration record. Each check returns the first refusal and changes no file.
 */
#include "integrations/purge_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "backend/credentials.hpp"
#include "clients/integration_records.hpp"
#include "clients/settings_json.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Top-level names created by locking and lifecycle tracking; a home holding only these counts as
// empty.
constexpr std::array<std::string_view, 4> kBookkeeping = {"locks", "lifecycle", "sync.lock",
                                                          "sync.lock.holder.json"};

// A sign-in counts only when the email, access token and refresh token are all non-empty.
bool signed_in_completely() {
  auto c = read_credentials();
  return c && !c->email.empty() && !c->access_token.empty() && !c->refresh_token.empty();
}

// Needs a parseable JSON object in which at least one of the two clients has a state other than
// absent. An unreadable or malformed record proves nothing.
bool integration_recorded(const fs::path& state_home) {
  auto text = read_file(integration_record_path(state_home));
  if (!text) return false;
  auto document = parse_settings_json(*text);
  if (!document || !document->is_object()) return false;
  return integration_state_of(*document, "claude-code") != kStateAbsent ||
         integration_state_of(*document, "codex") != kStateAbsent;
}

// A missing lifecycle id proves nothing. With the default lifecycle_before of infinity, any
// existing id is older.
bool lifecycle_older_than(double instant) {
  auto id = read_lifecycle_id();
  return id && id->created_unix < instant;
}

}  // namespace

// Walks outer's components and requires inner to match each, skipping a final empty component left
// by a trailing slash. Example: "/a/b/" contains "/a/b/c", while "/a/b" does not contain "/a/bc".
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto in = inner.lexically_normal(), out = outer.lexically_normal();
  auto o = out.begin(), i = in.begin();
  for (; o != out.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == out.end()) break;  // a trailing '/'
    if (i == in.end() || *i != *o) return false;
  }
  return true;
}

bool is_bookkeeping_entry(std::string_view name) {
  return std::find(kBookkeeping.begin(), kBookkeeping.end(), name) != kBookkeeping.end();
}

bool holds_purgeable_state(const fs::path& state_home) {
  std::error_code ec;
  // A directory that cannot be opened or read counts as holding nothing.
  for (fs::directory_iterator it(state_home, ec), end; !ec && it != end; it.increment(ec))
    if (!is_bookkeeping_entry(it->path().filename().string())) return true;
  return false;
}

Status check_purge_location(const PurgeTarget& t) {
  // Argument order matters here: it asks whether the user home lies within the state home.
  if (path_within(t.user_home, t.state_home))
    return refuse("the state home must not be the target user home or its ancestor");
  for (const char* vendor : {".claude", ".codex", ".agents"})
    if (path_within(t.state_home, t.user_home / vendor))
      return refuse("vendor configuration and original conversation directories are never reset targets");
  if (path_within(t.executable, t.state_home))
    return refuse(
        "the installed executable is inside the proposed removal set; move or update the installation before resetting");
  struct stat st {};
  // Checked with lstat, so even a .git that is a link counts.
  if (::lstat((t.state_home / ".git").c_str(), &st) == 0)
    return refuse("a repository is never a Korvel reset target");
  return {};
}

Status check_state_home_proven(const PurgeTarget& t) {
  // The default state home needs no further proof; any other path must show it is one.
  if (t.state_home == t.user_home / ".korvel") return {};
  // An empty home passes only when the caller chose EmptyHome::Passes.
  if (t.empty == EmptyHome::Passes && !holds_purgeable_state(t.state_home)) return {};
  if (lifecycle_older_than(t.lifecycle_before) || signed_in_completely() ||
      integration_recorded(t.state_home))
    return {};
  return refuse(
      "external state home has no recognized Korvel lifecycle, credentials or integration record; refusing an unclassified directory");
}

Status check_purge_target(const PurgeTarget& t) {
  if (auto ok = check_purge_location(t); !ok) return ok;
  return check_state_home_proven(t);
}

}  // namespace korvel
