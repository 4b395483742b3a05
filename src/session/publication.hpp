// How the session commands show the service cooldown.
#pragma once

#include "backend/service_state.hpp"
#include "util/json.hpp"

namespace korvel {

// {"consecutive", "since" (UTC), "source", "status", "until" (UTC),
// "until_unix"}.
Json cooldown_json(const Cooldown& cooldown);

}  // namespace korvel
