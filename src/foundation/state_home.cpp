/*
 * Works out where state lives and which backend is used, from environment variables with fallbacks
 * to the password database or build defaults. env_setting treats a variable that is not valid
 * UTF-8 as unset, so a fallback applies then. The region and the storage access key id are derived
 * from the host of backend_url, which libcurl's URL parser extracts and lower-cases.
 */
#include "foundation/state_home.hpp"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "build_settings.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {

// The host of an absolute URL, lower-cased, or nullopt when the URL does not
// parse or has none.
std::optional<std::string> url_host(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> host;
  // CURLU_NON_SUPPORT_SCHEME lets a URL parse even when curl does not support its scheme; a
  // relative URL fails here and gives nullopt.
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) {
      host = std::string(part);
      for (char& c : *host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    curl_free(part);
  }
  curl_url_cleanup(h);
  return host;
}

}  // namespace

std::filesystem::path user_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // sysconf returns -1 when there is no limit, and a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  // An empty path means no home was found; korvel_home then falls back to .korvel under the
  // working directory.
  return {};
}

std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path korvel_home() {
  // An empty KORVEL_HOME counts as unset.
  if (auto v = env_setting("KORVEL_HOME"); v && !v->empty()) return *v;
  if (auto home = user_home(); !home.empty()) return home / ".korvel";
  return std::filesystem::path(".") / ".korvel";
}

std::string backend_url() {
  std::string url = env_setting("KORVEL_SUPABASE_URL").value_or(build::kDefaultBackendUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string backend_region() {
  if (auto v = env_setting("KORVEL_SUPABASE_REGION")) return *v;
  auto host = url_host(backend_url());
  // Only these two exact host strings count as local; an explicit KORVEL_SUPABASE_REGION outranks
  // them.
  if (host && (*host == "localhost" || *host == "127.0.0.1")) return "local";
  return "us-west-1";
}

std::string storage_access_key_id() {
  if (auto v = env_setting("KORVEL_STORAGE_ACCESS_KEY_ID")) return *v;
  auto host = url_host(backend_url());
  std::string_view suffix = build::kPlatformDomainSuffix;
  // A host made of "ab.storage" followed by the suffix gives "ab"; an empty suffix never matches.
  if (host && !suffix.empty() && host->ends_with(suffix)) {
    std::string_view ref(*host);
    ref.remove_suffix(suffix.size());
    while (ref.ends_with(".storage")) ref.remove_suffix(8);
    if (!ref.empty()) return std::string(ref);
  }
  return "stub";
}

std::string anon_key() { return env_setting("KORVEL_ANON_KEY").value_or(build::kDefaultAnonKey); }

std::string accept_link(std::string_view token) {
  std::string base = env_setting("KORVEL_ACCEPT_BASE").value_or(build::kDefaultAcceptBase);
  // The token is form-URL-encoded so characters such as '&' or '=' cannot change the query.
  return base + "?t=" + encoding::form_urlencode(token);
}

}  // namespace korvel
