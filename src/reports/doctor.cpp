/*
 * Produces the doctor command's output. run_doctor builds the report JSON from the gathered facts,
 * adds a metrics block, and then redacts every string in it against the secrets in use before
 * anything else reads it. The text lines are rendered from that redacted report and a few inputs
 * from outside it, and the joined text is redacted again. When a bundle path is given, the report
 * and redacted tails of five logs are written there first, and a failed write ends the command
 * before anything is printed.
 */
#include "reports/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "backend/credentials.hpp"
#include "foundation/files.hpp"
#include "foundation/health.hpp"
#include "foundation/output.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/activation.hpp"
#include "metrics/jsonl_read.hpp"
#include "reports/doctor_facts.hpp"
#include "reports/doctor_report.hpp"
#include "session/open_command.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Secrets shorter than this are not redacted: they would match too much.
constexpr std::size_t kMinSecretBytes = 8;

// The static empty array lets callers loop over any member without first checking that it is an
// array.
const Json& array_or_empty(const Json& value) {
  static const Json kEmpty = Json::array();
  return value.is_array() ? value : kEmpty;
}

// A static null is returned for a missing key, so lookups can be chained through absent objects. A
// later get on that null falls back to its default.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull = nullptr;
  const Json* found = json::find(object, key);
  return found ? *found : kNull;
}

std::string shown(const Json& object, std::string_view key, std::string_view fallback) {
  return display_text(json::get_string(object, key, fallback));
}

// "missing" is the word for false in every case; only the word for true varies, as with
// "registered" for MCP.
std::string_view present(bool yes, std::string_view word = "present") { return yes ? word : "missing"; }

// Shortest decimal that reads back as the same double, never an exponent.
std::string plain_number(double value) {
  // Fixed notation of the largest double needs 309 integer digits, and of the smallest subnormal
  // about 327 characters, so 400 is enough. A failure still prints "0".
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : "0";
}

std::string login_line(const Json& login) {
  if (!json::get_bool(login, "signed_in")) return "login: not signed in";
  return "login: signed in as " + shown(login, "email", "?") + " (token " +
         (json::get_bool(login, "token_expired") ? "expired; refreshes on the next command" : "valid") + ")";
}

std::string integration_line(const Json& c) {
  const bool skill = json::get_bool(c, "skill");
  std::string line = shown(c, "client", "") + ": " + shown(c, "state", "") + " (identity hook ";
  line += present(json::get_bool(c, "hook"));
  line += ", sync hook ";
  line += present(json::get_bool(c, "sync_hook"));
  line += ", MCP ";
  line += present(json::get_bool(c, "mcp"), "registered");
  line += ", skill ";
  line += present(skill);
  // skill_current defaults to true, so a report without the key does not claim that the skill
  // differs.
  if (skill && !json::get_bool(c, "skill_current", true)) line += ", differs from this version's";
  if (json::get_bool(c, "managed")) line += ", managed by the package";
  return line + ")";
}

void mirror_lines(const Json& mirror, std::vector<std::string>& lines) {
  const Json& health = member(mirror, "health");
  std::uint64_t persistent = 0;
  // The first pass only counts persistent channels for the summary. The second pass below lists
  // each one.
  for (const Json& element : array_or_empty(health))
    if (json::get_bool(member(element, "health"), "persistent")) ++persistent;
  std::string line = "mirror: " + std::to_string(json::get_count(mirror, "channels")) + " channel(s), " +
                     std::to_string(json::get_count(mirror, "files")) + " file(s), " +
                     format_bytes(json::get_count(mirror, "bytes")) + " under " + shown(mirror, "root", "");
  if (persistent > 0)
    line +=
        "; " + std::to_string(persistent) +
        " channel(s) with a persistent sync failure or incomplete sessions (see `korvel status` in a joined session)";
  lines.push_back(std::move(line));
  for (const Json& element : array_or_empty(health)) {
    const auto view = deserialize_health_view(member(element, "health"));
    // Elements whose health does not deserialize are skipped here, although the count above may
    // still have included them.
    if (!view || !view->persistent) continue;
    lines.push_back("  channel " + shown(element, "channel_id", "?") + ": " + format_channel_health(view));
  }
}

void doorway_lines(const DoorwayInspection* inspection, std::vector<std::string>& lines) {
  // A null inspection and an inspection without a running list are reported alike, as unknown
  // rather than as none running.
  if (!inspection || !inspection->running_doorways) {
    lines.emplace_back(
        "doorways: not inspected (the process table could not be read); nothing is known about running doorways");
    return;
  }
  const auto& running = *inspection->running_doorways;
  const auto k =
      static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [](const RunningDoorway& d) {
        return d.state != DoorwayState::Current;
      }));
  if (running.empty()) {
    lines.emplace_back("doorways: none running");
    return;
  }
  // Every doorway that is not Current is both counted and listed. When k is 0, the single summary
  // line says all are on this build.
  if (k > 0) {
    lines.push_back(
        "doorways: " + std::to_string(running.size()) + " running, " + std::to_string(k) +
        " not on this build (none is stopped by Korvel; a doorway of a build that can refresh itself does so at its next idle moment, an older one is replaced when its client restarts it)");
    for (const RunningDoorway& d : running)
      if (d.state != DoorwayState::Current) lines.push_back("  " + display_text(describe_running_doorway(d)));
  } else {
    lines.push_back("doorways: " + std::to_string(running.size()) + " running, all on this build");
  }
  for (const RunningDoorway& d : running) {
    // A line is written only for a Current doorway whose holds_current_wording compares equal to
    // false.
    if (d.state != DoorwayState::Current || d.holds_current_wording != false) continue;
    lines.push_back(
        "  " + display_text(d.label == "unknown" ? "unknown client" : d.label) + ", pid " +
        std::to_string(d.pid) +
        ": current; its client holds the wording of the build it connected to (the instructions and tool description it shows change when the client reconnects)");
  }
}

void executables_lines(const Json& executables, std::vector<std::string>& lines) {
  const Json& warnings = member(executables, "warnings");
  const std::string running = shown(executables, "running", "");
  // When there are warnings, they replace the summary line. Warnings that are not strings are
  // dropped.
  if (warnings.is_array() && !warnings.empty()) {
    lines.push_back("executables: this is " + running);
    for (const Json& w : warnings)
      if (w.is_string()) lines.push_back("  warning: " + display_text(w.get_ref<const std::string&>()));
    return;
  }
  const Json& integrations = member(executables, "integrations");
  // The claim covers the integrations only when at least one is registered; otherwise only the
  // package's tool is named.
  lines.push_back(
      std::string("executables: this binary, the first `korvel` on this PATH and ") +
      (integrations.is_array() && !integrations.empty() ? "every integration" : "the package's tool") +
      " are " + running);
}

std::string sessions_line(const Json& publication) {
  const Json& by_state = member(publication, "by_state");
  std::string parts;
  if (by_state.is_object())
    for (const auto& [word, count] : by_state.items()) {
      if (!parts.empty()) parts += ", ";
      // A count that is not an unsigned integer is shown as 0, so a malformed entry still prints
      // its state word.
      parts += std::to_string(json::as_integer<std::uint64_t>(count).value_or(0)) + " " + display_text(word);
    }
  return "sessions: " + (parts.empty() ? std::string("none with trigger state on this machine") : parts);
}

std::string last_tick_line(const Json& last_tick, double now) {
  if (!last_tick.is_object()) return "last tick: none recorded";
  const Json& ts = member(last_tick, "ts");
  // A missing or non-numeric ts is passed as nullopt, and format_age decides how an unknown age
  // reads.
  const std::optional<double> at = ts.is_number() ? std::optional(ts.get<double>()) : std::nullopt;
  return "last tick: " + shown(last_tick, "outcome", "?") + " (" + format_age(at, now) + ", " +
         plain_number(json::get_number(last_tick, "duration_secs", 0)) + "s)";
}

void replace_all(std::string& text, std::string_view secret) {
  // The next search starts after the inserted "[redacted]", so a secret that occurs inside that
  // marker cannot make the loop run forever. For example, with secret "TOKEN123" in "a TOKEN123
  // b", the match at 2 is replaced and the search resumes at 12.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
}

// The bundle replaces its file atomically, 0600; unlike other records its
// directory must exist already: the path is the person's, not korvel's.
Status write_bundle(const fs::path& path, const Json& bundle) {
  // A bare file name is written into the working directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as the parent. A parent that is not a
  // directory is reported as ENOTDIR before any write is attempted.
  if (::stat(parent.c_str(), &st) != 0) return std::unexpected(errno_to_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_to_error(ENOTDIR));
  return write_file_atomic(path, json::dump_pretty(bundle), 0600);
}

}  // namespace

// Counts the lines the outbox holds past the cursor by reading 64 KiB chunks with pread. Open or
// fstat failure gives 0, an interrupted read is retried, and an error or early end stops the loop
// with the lines counted so far.
std::uint64_t outbox_pending_events(const fs::path& outbox, const Cursor& cursor) {
  const OutboxFile file = open_outbox_file(outbox);
  if (!file.fd) return 0;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The cursor's offset is used only when the inode matches; a replaced outbox is counted from
  // byte 0. The offset is clamped to the size: with offset 500 and size 300, pos is 300 and the
  // count is 0.
  std::uint64_t pos = file.inode == cursor.inode ? std::min(cursor.offset, size) : 0;
  std::uint64_t newlines = 0;
  std::array<char, 64 * 1024> buf{};
  while (pos < size) {
    const ssize_t got = ::pread(file.fd.get(), buf.data(), buf.size(), static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    newlines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
    pos += static_cast<std::uint64_t>(got);
  }
  return newlines;
}

std::vector<std::string> secrets_in_use() {
  std::vector<std::string> secrets;
  // The tokens are listed only when the stored credentials can be read.
  if (const auto credentials = read_credentials()) {
    secrets.push_back(credentials->access_token);
    secrets.push_back(credentials->refresh_token);
  }
  secrets.push_back(anon_key());
  if (auto password = env_setting("KORVEL_PASSWORD")) secrets.push_back(std::move(*password));
  // Secrets shorter than kMinSecretBytes are dropped after collection, so an empty password or a
  // short key is never redacted.
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kMinSecretBytes; });
  // The longest first, so that a secret inside another leaves no part behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string redact_text(std::string text, const std::vector<std::string>& secrets) {
  // Secrets are applied in the given order. secrets_in_use puts the longest first, so a secret
  // contained in another is replaced only where it stands alone.
  for (const std::string& secret : secrets) replace_all(text, secret);
  return text;
}

Json redact_json(const Json& value, const std::vector<std::string>& secrets) {
  // Strings are redacted, arrays and objects are rebuilt element by element, and numbers, booleans
  // and nulls come back unchanged.
  if (value.is_string()) return redact_text(value.get<std::string>(), secrets);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(redact_json(element, secrets));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, element] : value.items())
      out[redact_text(key, secrets)] = redact_json(element, secrets);
    return out;
  }
  return value;
}

// The lines come out in a fixed order, and every section writes at least one line, even when its
// part of the report is missing.
std::vector<std::string> doctor_text_lines(const Json& report, const DoctorTextInputs& inputs) {
  std::vector<std::string> lines;
  const Json& korvel = member(report, "korvel");
  const std::string executable = json::get_string(korvel, "executable");
  // The version and architecture are fixed text. The OS version is shown as "?" when it is
  // unknown.
  lines.push_back("korvel 0.9.4 (" + std::string(install_source_word(install_source(executable))) +
                  ", macos " + display_text(inputs.os_version.value_or("?")) + " x86_64) at " +
                  display_text(executable));
  lines.push_back(login_line(member(report, "login")));
  lines.push_back("default workspace: " + shown(member(report, "default_workspace"), "name", "none"));
  const Json& integrations = member(report, "integrations");
  for (const Json& c : array_or_empty(integrations)) lines.push_back(integration_line(c));
  mirror_lines(member(report, "mirror"), lines);
  lines.push_back("upgrade: " + shown(report, "upgrade_guidance", ""));
  doorway_lines(inputs.doorways, lines);
  executables_lines(member(report, "executables"), lines);
  lines.push_back(sessions_line(member(report, "publication")));
  lines.push_back(last_tick_line(member(report, "last_tick"), inputs.now));
  // The count comes from the metrics block that run_doctor adds to the report, and it reads as 0
  // when that block is missing.
  lines.push_back(
      "metrics: " + std::to_string(json::get_count(member(report, "metrics"), "outbox_pending_events")) +
      " event(s) awaiting delivery; logs under " + display_text(log_dir().native()));
  return lines;
}

Json doctor_bundle(const Json& report, const std::vector<std::string>& secrets) {
  struct Tail {
    const char* key;
    fs::path log;
    std::size_t keep;
  };
  // Each log keeps its own number of newest parsable records: 200, or 100 for metrics.
  const Tail tails[] = {{"sync", sync_log_path(), 200},
                        {"cli", cli_log_path(), 200},
                        {"doorway", doorway_log_path(), 200},
                        {"engagement", engagement_log_path(), 200},
                        {"metrics", metrics_log_path(), 100}};
  Json log_tails = Json::object();
  for (const Tail& t : tails) {
    Json records = Json::array();
    // Each record is redacted on its own. The report is placed beside the records as given, so the
    // caller must pass it already redacted.
    for (const Json& record : jsonl_tail(t.log, t.keep)) records.push_back(redact_json(record, secrets));
    log_tails[t.key] = std::move(records);
  }
  return Json{{"log_tails", std::move(log_tails)}, {"report", report}};
}

Status run_doctor(const cmd::Doctor& command) {
  const DoctorFacts facts = gather_doctor_facts();
  const std::optional<std::string> os_version = macos_version();
  Json report = build_doctor_report(facts, os_version);
  // The metrics block is added before redaction, so the last flushed record is redacted along with
  // the rest of the report.
  report["metrics"] = {{"last_flush", last_jsonl_value(metrics_log_path()).value_or(Json(nullptr))},
                       {"outbox_pending_events",
                        outbox_pending_events(outbox_path(), read_cursor(cursor_path()).value_or(Cursor{}))}};
  const std::vector<std::string> secrets = secrets_in_use();
  report = redact_json(report, secrets);

  std::vector<std::string> lines =
      doctor_text_lines(report, {.doorways = &facts.doorways, .os_version = os_version, .now = facts.now});
  if (command.bundle) {
    // A failed bundle write returns before anything is printed, so the person sees only the error.
    if (auto written = write_bundle(*command.bundle, doctor_bundle(report, secrets)); !written)
      return std::unexpected(written.error());
    lines.push_back("bundle written to " + display_text(*command.bundle) +
                    " (the report and the last log lines; no credentials, transcripts or mirror content)");
  }
  // Lines are joined with '\n' and no trailing line feed.
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  // The final redaction also covers the doorway lines and the log directory, which never passed
  // through the report.
  print_json_or_text(command.json, redact_text(std::move(text), secrets), report);
  return {};
}

}  // namespace korvel
