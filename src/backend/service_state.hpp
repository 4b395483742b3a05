// State that all backend work of one process shares: the lifecycle claim
// and the in-process copy of the service cooldown with its note.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/error_class.hpp"
#include "foundation/lifecycle.hpp"

namespace korvel {

// One service cooldown, as cooldown.json stores it (keys in this order).
struct Cooldown {
  double until_unix = 0;
  std::string source;  // "retry_after" or "backoff"
  std::uint16_t status = 0;
  std::uint32_t consecutive = 0;
  double since_unix = 0;

  bool operator==(const Cooldown&) const = default;
};

// Why the service cooldown could not be recorded for the home, with the
// class of that failure.
struct CooldownNote {
  std::string text;
  ErrorClass cls;

  bool operator==(const CooldownNote&) const = default;
};

struct ServiceState {
  // Set only for a background sync child started with a lifecycle claim.
  std::optional<LifecycleClaim> claim;

  // Lock order: cooldown_mutex before note_mutex.
  std::mutex cooldown_mutex;
  std::optional<Cooldown> cooldown;
  std::mutex note_mutex;
  std::optional<CooldownNote> cooldown_note;
};

using SharedServiceState = std::shared_ptr<ServiceState>;

inline SharedServiceState new_service_state(std::optional<LifecycleClaim> claim = std::nullopt) {
  auto state = std::make_shared<ServiceState>();
  state->claim = std::move(claim);
  return state;
}

}  // namespace korvel
