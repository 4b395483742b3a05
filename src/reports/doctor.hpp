// The `doctor` command: the report's "metrics" block, the text, the support
// bundle and the output. Nothing is sent and nothing is written but the
// bundle. No token, password or anon key is shown or written: the report
// never holds one, and every string of the report, the text and the copied
// log records is redacted of the secrets in use before it leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "doorway/running_doorways.hpp"
#include "foundation/error.hpp"
#include "metrics/reporter.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr std::string_view kRedacted = "[redacted]";

// Newline bytes of the outbox from the cursor's offset (when the cursor is
// for this file, else from byte 0) to its end; 0 when it cannot be read.
std::uint64_t outbox_pending_events(const std::filesystem::path& outbox, const Cursor& cursor);

// The secrets that must never leave the machine in a report: the stored
// access and refresh tokens, the anon key in use and KORVEL_PASSWORD, each
// when it is 8 bytes or longer; longest first.
std::vector<std::string> secrets_in_use();
// The text with every occurrence of each secret replaced by "[redacted]".
std::string redact_text(std::string text, const std::vector<std::string>& secrets);
// The same for every string of a value, object keys included.
Json redact_json(const Json& value, const std::vector<std::string>& secrets);

// What the text needs besides the report.
struct DoctorTextInputs {
  const DoorwayInspection* doorways = nullptr;
  std::optional<std::string> os_version;
  double now = 0;
};
// Rows 1 to 12 of the text, one line each, without line feeds.
std::vector<std::string> doctor_text_lines(const Json& report, const DoctorTextInputs& inputs);

// {"log_tails", "report"}: the last 200 parsable records of the sync, cli,
// doorway and engagement logs and the last 100 of the metrics log, each
// redacted, beside the report.
Json doctor_bundle(const Json& report, const std::vector<std::string>& secrets);

// Gathers, builds, renders, writes the bundle when asked and prints. The
// only failure is the bundle writer's; nothing is printed then.
Status run_doctor(const cmd::Doctor& command);

}  // namespace korvel
