// The file name a session gets in a channel mirror.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "backend/rows.hpp"
#include "facts/session_facts.hpp"

namespace korvel {

// Each character outside ASCII letters, digits, '.', '_' and '-' (a
// multi-byte one included) becomes one '-'.
std::string mirror_name_part(std::string_view text);

// The facts completed from the row (a missing start time from its
// created_at, a missing last activity from the start time) and the name
// "{stamp}__{client}__{id}.jsonl": the start time's digits, 'T' and 'Z'
// when exactly 16 remain, else "00000000T000000Z"; the row's client, or
// "unknown" without a row; the row's vendor session id, or session_id
// without a row. Client and id pass mirror_name_part, so a peer's row can
// never put '/' or ".." into the name.
std::pair<SessionFacts, std::string> mirror_file_name(SessionFacts facts, const LinkedSession* row,
                                                      std::string_view session_id);

}  // namespace korvel
