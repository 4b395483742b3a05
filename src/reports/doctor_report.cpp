/*
 * Turns DoctorFacts into the doctor report object and adds what it reads itself: log file sizes,
 * the sync log's last value, the state home and mirror paths, and the build constants. Small
 * converters map empty optionals to null and doorway records to objects, and build_doctor_report
 * assigns each top-level block once.
 */
#include "reports/doctor_report.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "build_settings.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/activation.hpp"
#include "metrics/jsonl_read.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// stat follows links; any failure, including a missing file, gives 0, so absent and empty logs
// look the same.
std::uint64_t size_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json doorway_json(const RunningDoorway& d) {
  Json out = Json::object();
  out["capable"] = d.has_image_record;
  out["executable"] = d.program;
  out["label"] = d.label;
  out["pid"] = d.pid;
  out["refresh"] = optional_json(d.refresh);
  out["started"] = d.started;
  out["state"] = doorway_state_word(d.state);
  out["user"] = d.user;
  out["wording_current"] = optional_json(d.holds_current_wording);
  return out;
}

// The activation report's per-client object with the client's name in it.
Json integration_json(const ClientIntegration& c) {
  // activation_clients is given a one-element list, and this client's entry is moved out of its
  // result before the name is added.
  Json out = std::move(activation_clients({c})[c.client]);
  out["client"] = c.client;
  return out;
}

}  // namespace

Json log_sizes_json(const fs::path& log_dir) {
  Json out = Json::object();
  for (const char* name : {"sync", "doorway", "engagement", "cli", "metrics"}) {
    const fs::path log = log_dir / (std::string(name) + ".jsonl");
    // Each log reports its current file and the path rotated_jsonl_path derives from it, both
    // through size_or_zero.
    out[name] = {{"bytes", size_or_zero(log)}, {"rotated_bytes", size_or_zero(rotated_jsonl_path(log))}};
  }
  return out;
}

Json last_tick_json(const std::optional<Json>& last_record) {
  // No value at all gives null, not an object of nulls.
  if (!last_record) return nullptr;
  Json out = Json::object();
  for (const char* key : {"ts", "client", "vendor_session_id", "outcome", "duration_secs"}) {
    // A last value that is not an object still yields all five keys, each null.
    const Json* member = last_record->is_object() ? json::find(*last_record, key) : nullptr;
    out[key] = member ? *member : Json(nullptr);
  }
  return out;
}

Json doorways_json(const DoorwayInspection& inspection) {
  Json installed = Json::object();
  installed["build_id"] = optional_json(inspection.installed_build);
  installed["executable"] = inspection.installed_path;
  // installed_unix is null both when no change time is known and when the known one is not finite.
  installed["installed_unix"] = inspection.installed_changed && std::isfinite(*inspection.installed_changed)
                                    ? Json(*inspection.installed_changed)
                                    : Json(nullptr);
  Json running = Json::array();
  Json not_current = nullptr;
  // Without an inspection, running stays an empty array and not_current stays null, so "inspected"
  // tells an empty result apart from one that was never read.
  if (inspection.running_doorways) {
    std::uint64_t count = 0;
    for (const RunningDoorway& d : *inspection.running_doorways) {
      running.push_back(doorway_json(d));
      // not_current counts every doorway whose state is anything other than Current.
      if (d.state != DoorwayState::Current) ++count;
    }
    not_current = count;
  }
  Json out = Json::object();
  out["inspected"] = inspection.running_doorways.has_value();
  out["installed"] = std::move(installed);
  out["not_current"] = std::move(not_current);
  out["running"] = std::move(running);
  return out;
}

Json build_doctor_report(const DoctorFacts& facts, const std::optional<std::string>& os_version) {
  Json report = Json::object();
  report["default_workspace"] = facts.default_workspace;
  report["doorways"] = doorways_json(facts.doorways);
  report["executables"] = executables_json(facts.executables);

  Json versions = Json::array();
  // Only the keys of delivered are listed, in its iteration order; the user sets are dropped.
  for (const auto& [version, users] : facts.activation.delivered) versions.push_back(version);
  report["installation"] = {{"activation_delivered_for", std::move(versions)},
                            {"created_at", facts.installation.created_at},
                            {"installation_id", facts.installation.installation_id}};

  Json integrations = Json::array();
  for (const ClientIntegration& c : facts.integrations) integrations.push_back(integration_json(c));
  report["integrations"] = std::move(integrations);

  report["korvel"] = {{"executable", facts.program},
                      {"installer", install_source_word(install_source(facts.program))},
                      {"skill_hash", build::kSkillHash},
                      {"version", build::kVersion},
                      {"wording_version", build::kClientWordingId}};
  // The sync log's last value is read here, at build time, and is not one of the gathered facts.
  report["last_tick"] = last_tick_json(last_jsonl_value(sync_log_path()));
  report["login"] = facts.login;
  report["logs"] = log_sizes_json(log_dir());
  report["machine"] = {{"arch", "x86_64"},
                       {"home", utf8::path_text(korvel_home())},
                       {"os", "macos"},
                       {"os_version", optional_json(os_version)}};
  report["mirror"] = {{"bytes", facts.mirror.bytes},
                      {"channels", facts.mirror.channels},
                      {"files", facts.mirror.files},
                      {"health", facts.mirror.health},
                      {"root", utf8::path_text(mirror_root())}};
  report["publication"] = facts.publication;
  report["upgrade_guidance"] = kUpgradeGuidance;
  return report;
}

}  // namespace korvel
