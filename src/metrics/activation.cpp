/*
 * Reads and writes the activation record, and builds and sends the activation and removal reports.
 * deliver_activation first checks the stored record without a lock, then builds the parameters:
 * installation id, install source from the executable path, inspected clients and macOS version.
 * After that it takes the activation lock and reads the record again before calling the backend
 * and appending the user under the running version. record_removal takes the same lock and deletes
 * activation.json only when the backend confirms. Failures return quietly.
 */
#include "metrics/activation.hpp"

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <system_error>
#include <utility>

#include "backend/api.hpp"
#include "build_settings.hpp"
#include "foundation/files.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/installation.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// sw_vers answers at once; one that hangs must not hold up the command.
constexpr double kSwVersDeadlineSecs = 5;
constexpr std::size_t kSwVersOutputCap = 4096;

// One to three runs of one to four ASCII digits, joined by dots.
bool is_product_version(std::string_view text) {
  int parts = 0;
  for (auto part : text | std::views::split('.')) {
    std::string_view digits(part.begin(), part.end());
    if (++parts > 3 || digits.empty() || digits.size() > 4 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return parts >= 1;
}

bool delivered_to(const Activation& record, const std::string& user_id) {
  // Only the running build's version counts, so a user recorded under an older version is reported
  // again.
  auto found = record.delivered.find(build::kVersion);
  return found != record.delivered.end() && std::ranges::find(found->second, user_id) != found->second.end();
}

// The record as a reader finds it: nullopt only when the file exists and
// cannot be read; an absent or unparsable one reads as nothing delivered.
std::optional<Activation> load_activation() {
  auto text = read_file(activation_path());
  if (!text) {
    // A missing file is an empty record; any other read error is nullopt, which deliver_activation
    // treats as a reason to stop after the lock.
    if (text.error().errnum == ENOENT) return Activation{};
    return std::nullopt;
  }
  // An unusable record costs at most one more report of this version.
  return parse_activation(*text).value_or(Activation{});
}

}  // namespace

std::expected<Activation, std::string> parse_activation(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte"));
  // A version given twice keeps its later list, as the library does; only a
  // second `delivered` is refused.
  int delivered_keys = 0;
  // The callback only counts top-level `delivered` keys and keeps every value. With
  // allow_exceptions false, a syntax error gives a discarded value instead of throwing.
  Json doc = Json::parse(
      text.begin(), text.end(),
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed == "delivered") ++delivered_keys;
        return true;
      },
      /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("not a JSON object"));
  if (delivered_keys > 1) return std::unexpected(std::string("duplicate key \"delivered\""));
  Activation out;
  const Json* delivered = json::find(doc, "delivered");
  // No delivered key gives an empty record, not an error.
  if (!delivered) return out;
  if (!delivered->is_object()) return std::unexpected(std::string("invalid type for field `delivered`"));
  for (const auto& [version, ids] : delivered->items()) {
    // A version's ids are all checked before any is copied, and one bad version fails the whole
    // parse.
    if (!ids.is_array() || !std::ranges::all_of(ids, [](const Json& id) { return id.is_string(); }))
      return std::unexpected("invalid user ids for version " + version);
    // operator[] creates the entry, so a version with an empty list is kept as an empty list.
    std::vector<std::string>& list = out.delivered[version];
    for (const Json& id : ids) list.push_back(id.get<std::string>());
  }
  return out;
}

std::string encode_activation(const Activation& record) {
  Json delivered = Json::object();
  // std::map iterates in byte order, which gives the version order the encoding promises.
  for (const auto& [version, ids] : record.delivered) delivered[version] = ids;
  return json::dump_pretty(Json{{"delivered", std::move(delivered)}});
}

std::string_view install_source_word(InstallSource source) {
  switch (source) {
    case InstallSource::Pkg:
      return "pkg";
    case InstallSource::Brew:
      return "brew";
    case InstallSource::Source:
      return "source";
    case InstallSource::Unknown:
      break;
  }
  return "unknown";
}

InstallSource install_source(std::string_view path) {
  // Checked in order, so a path that matches both the package and Homebrew patterns is Pkg. For
  // example, /opt/homebrew/bin/korvel gives Brew, and a path holding /target/ gives Source.
  if (path == "/usr/local/bin/korvel" || path.contains("/Korvel.app/")) return InstallSource::Pkg;
  if (path.contains("/Cellar/") || path.contains("/homebrew/") || path.contains("/linuxbrew/"))
    return InstallSource::Brew;
  if (path.contains("/target/")) return InstallSource::Source;
  return InstallSource::Unknown;
}

std::optional<std::string> macos_version() {
  auto output = run_for_output("sw_vers", {"-productVersion"}, kSwVersOutputCap, kSwVersDeadlineSecs);
  if (!output) return std::nullopt;
  // Sanitized, then trimmed, then matched against the pattern; any other output, such as an error
  // text, gives nullopt.
  const std::string text(trim_white_space(utf8::sanitize(*output)));
  if (!is_product_version(text)) return std::nullopt;
  return text;
}

Json activation_params(std::string_view installation_id, std::string_view executable, const Json& clients,
                       const std::optional<std::string>& os_version) {
  // os and arch are fixed texts, not detected at run time.
  Json p = {{"installation_id", installation_id},
            {"korvel_version", build::kVersion},
            {"installer", install_source_word(install_source(executable))},
            {"os", "macos"},
            {"arch", "x86_64"},
            {"clients", clients}};
  // When the version is unknown, os_version is left out rather than set to null.
  if (os_version) p["os_version"] = *os_version;
  return p;
}

void deliver_activation(const ClientsInspector& inspect_clients) {
  auto credentials = read_credentials();
  // No credentials or an empty user id: nothing is loaded, run or sent.
  if (!credentials || credentials->user_id.empty()) return;
  const std::string user = credentials->user_id;
  // Unlocked fast path: a record that already names this user ends the call before the
  // installation is loaded or sw_vers runs. An unreadable record falls through to the locked
  // check.
  if (auto stored = load_activation(); stored && delivered_to(*stored, user)) return;

  const Installation installation = load_or_create_installation();
  const auto exe = canonical_executable_path();
  const std::string executable = exe ? utf8::sanitize(exe->string()) : std::string();
  const Json params = activation_params(installation.installation_id, executable, inspect_clients(executable),
                                        macos_version());

  auto client = new_api_client(SignIn::Required, new_service_state());
  // A missing API client or lock ends the report silently.
  if (!client) return;
  auto lock = lock_file_exclusive(activation_lock_path());
  if (!lock) return;
  std::optional<Activation> record = load_activation();
  // Read again under the lock, so a concurrent run that delivered in the meantime prevents a
  // second report; an unreadable record stops the report here.
  if (!record || delivered_to(*record, user)) return;
  if (!call_rpc(*client, "korvel_record_activation", Json{{"p", params}})) return;
  // The user is appended only after the call succeeds, so a failed call records nothing.
  record->delivered[build::kVersion].push_back(user);
  // Unrecorded, the activation is only reported once more by a later run;
  // the report is best effort and never fails a command.
  (void)write_file_atomic(activation_path(), encode_activation(*record), 0600);
}

Json activation_clients(const std::vector<ClientIntegration>& clients) {
  Json out = Json::object();
  for (const ClientIntegration& c : clients)
    out[c.client] = {{"hook", c.hook},
                     {"managed", c.managed},
                     {"mcp", c.mcp},
                     {"skill", c.skill},
                     {"skill_current", c.skill_current},
                     {"state", c.state},
                     {"sync_hook", c.sync_hook}};
  return out;
}

void record_activation() {
  deliver_activation([](std::string_view executable) {
    std::filesystem::path home = user_home();
    if (home.empty()) home = ".";
    return activation_clients(inspect_client_integration(home, korvel_home(), executable));
  });
}

bool record_removal() {
  // An unreadable installation reads as an empty id, which returns false with no request.
  const Installation installation = read_installation(installation_path()).value_or(Installation{});
  if (installation.installation_id.empty()) return false;
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return false;
  auto lock = lock_file_exclusive(activation_lock_path());
  if (!lock) return false;
  auto reply = call_rpc(
      *client, "korvel_record_removal",
      Json{{"p_installation_id", installation.installation_id}, {"p_korvel_version", build::kVersion}});
  if (!reply || !reply->is_object()) return false;
  const Json* removed = json::find(*reply, "removed");
  // Only a reply object whose removed is boolean true counts; a successful call that answers false
  // returns false and keeps activation.json.
  if (!removed || !removed->is_boolean() || !removed->get<bool>()) return false;
  std::error_code ignored;
  // A failure to delete the file is ignored, and true is still returned.
  std::filesystem::remove(activation_path(), ignored);
  return true;
}

}  // namespace korvel
