// The service cooldown: after HTTP 429, or 503 with a Retry-After value,
// no request leaves any process of this state home until it runs out.
// Shared through cooldown.json (written under locks/cooldown.lock while the
// admission lock is held shared) and kept per process in ServiceState.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http.hpp"
#include "backend/service_state.hpp"
#include "foundation/error.hpp"
#include "platform/fs.hpp"

namespace korvel {

// Compact JSON, keys in record order.
std::string encode_cooldown(const Cooldown& c);
// All five keys with their types; other keys ignored.
[[nodiscard]] std::expected<Cooldown, std::string> parse_cooldown(std::string_view text);
// cooldown.json, read without a lock; missing, unreadable or unusable reads
// as no cooldown.
std::optional<Cooldown> read_cooldown();

// Transfer http/429 "service cooldown in force until ..." while one lasts.
Status check_cooldown(ServiceState& state);
// True for check_cooldown's refusal: nothing was sent (unlike a 429 answer).
bool is_cooldown_refusal(const CommandError& error);
// Starts or extends the cooldown on 429 and on 503 with a value; clears an
// expired one on any other answer below 500. Never fails.
void record_service_response(ServiceState& state, std::uint16_t status,
                             const std::optional<std::string>& retry_after);

// The later-ending of the file's and the process's cooldown, if in force.
std::optional<Cooldown> active_cooldown(ServiceState& state, double now);
// Whole seconds left (ceiling, at least 1), if a cooldown is in force.
std::optional<std::uint64_t> cooldown_remaining_secs(ServiceState& state, double now);

std::optional<Cooldown> process_cooldown(ServiceState& state);
// Keeps the given cooldown when the process holds none or it ends later.
void set_process_cooldown(ServiceState& state, const Cooldown& c);
void note_cooldown_unrecorded(ServiceState& state, const Cooldown& c, const CommandError& error);
std::optional<CooldownNote> cooldown_note(ServiceState& state);

// Held while cooldown.json is rewritten. Members end in reverse order: the
// cooldown lock is released before the admission lock.
struct CooldownLock {
  UniqueFd admission;
  UniqueFd cooldown;
};
// nullopt when the claimed lifecycle has ended.
Result<std::optional<CooldownLock>> lock_cooldown_file(const std::optional<LifecycleClaim>& claim);

// The answer's Retry-After value when every byte is visible ASCII or a tab.
std::optional<std::string> retry_after_value(const HttpResponse& response);

}  // namespace korvel
