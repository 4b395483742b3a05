// The `doctor` report object built from the gathered facts and from what
// this stage reads itself: the program and machine blocks, the log sizes,
// the last sync record, the doorway block and the upgrade guidance. Every
// object is a Json, so each is written with its keys in byte order. Reads
// only, and nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "doorway/running_doorways.hpp"
#include "reports/doctor_facts.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr std::string_view kUpgradeGuidance =
    "after installing a new Korvel version, a doorway (`open`) started from 0.9.3 or later refreshes itself at its next idle moment; a doorway started from an older version keeps running that version until you restart the Codex app or reopen the Claude Code session (`korvel doctor` names each one)";

// The five logs ("cli", "doorway", "engagement", "metrics", "sync") under
// log_dir, each {"bytes", "rotated_bytes"} from metadata (0 when unknown).
Json log_sizes_json(const std::filesystem::path& log_dir);

// The five run-record members of the sync log's last value, each copied as
// it is or null; null when the log has no value.
Json last_tick_json(const std::optional<Json>& last_record);

// {"inspected", "installed", "not_current", "running"} of an inspection.
Json doorways_json(const DoorwayInspection& inspection);

// Everything but "metrics"; os_version is the one answer of macos_version.
Json build_doctor_report(const DoctorFacts& facts, const std::optional<std::string>& os_version);

}  // namespace korvel
