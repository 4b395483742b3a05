/*
 * Builds and appends the doorway "open" record. The two word functions turn the enums into the
 * strings stored, and log_doorway_open stamps the current time and writes only while admission to
 * the state home is granted.
 */
#include "metrics/doorway_log.hpp"

#include "foundation/jsonl.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"

namespace korvel {

std::string_view outcome_word(OpenOutcome outcome) {
  // Any value other than Map reads as "no_joins"; likewise surface_word reads any surface other
  // than Mcp as "cli".
  return outcome == OpenOutcome::Map ? "map" : "no_joins";
}

std::string_view surface_word(OpenSurface surface) { return surface == OpenSurface::Mcp ? "mcp" : "cli"; }

Json doorway_open_record(std::string_view client, std::string_view session_id, OpenOutcome outcome,
                         OpenSurface surface, double ts) {
  Json record = Json::object();
  record["client"] = client;
  record["event"] = "open";
  record["outcome"] = outcome_word(outcome);
  record["session_id"] = session_id;
  record["surface"] = surface_word(surface);
  record["ts"] = ts;
  return record;
}

void log_doorway_open(std::string_view client, std::string_view session_id, OpenOutcome outcome,
                      OpenSurface surface) {
  // Held until the line is appended, so a reset waits for it.
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  append_jsonl(doorway_log_path(), doorway_open_record(client, session_id, outcome, surface, now_unix()));
}

}  // namespace korvel
