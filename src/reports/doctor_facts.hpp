// What `doctor` finds on this machine before it builds its report: the
// clock, the user's and the program's paths, the sign-in (never a token),
// the default workspace, the client integrations, the running doorways, the
// executables in play, the installation and activation records, the mirror's
// totals and health, and each hook-sync session's publication state. Reads
// only: nothing is written, created or locked, and nothing here fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/credentials.hpp"
#include "clients/integration_state.hpp"
#include "doorway/running_doorways.hpp"
#include "metrics/activation.hpp"
#include "metrics/installation.hpp"
#include "reports/doctor_executables.hpp"
#include "util/json.hpp"

namespace korvel {

struct MirrorTotals {
  std::uint64_t files = 0;       // regular files anywhere below, links not followed
  std::uint64_t bytes = 0;       // their sizes
  std::uint64_t channels = 0;    // entries of the mirror that are directories (links followed)
  Json health = Json::array();   // {"channel_id", "health"} of each channel with a health record
  std::uint64_t persistent = 0;  // elements whose health says persistent
};

struct DoctorFacts {
  double now = 0;
  std::filesystem::path home;  // the user's home, "." when there is none
  std::string program;         // the running program, canonical ("" when unknown)
  Json login;
  Json default_workspace;  // null or {"id", "name"}
  std::vector<ClientIntegration> integrations;
  DoorwayInspection doorways;
  ExecutablesCheck executables;
  Installation installation;
  Activation activation;
  MirrorTotals mirror;
  Json publication;  // {"by_state", "sessions"}
};

// A whole-second rounding (halves away from zero) kept as a float; null
// when the result is not finite.
Json rounded_secs(double secs);

// {"signed_in": false} without credentials; otherwise e-mail, user id and
// the token's expiry against now, "token_expired" judged at now_again.
Json login_json(const std::optional<Credentials>& credentials, double now, double now_again);

// The mirror's file and byte totals, channel count and health list.
MirrorTotals mirror_totals(const std::filesystem::path& mirror);

// {"by_state", "sessions"} for the records in a hook-sync directory, ages
// against now; join records are read from the state home's sessions.
Json publication_json(const std::filesystem::path& hook_sync, double now);

// Every fact, read once in order.
DoctorFacts gather_doctor_facts();

}  // namespace korvel
