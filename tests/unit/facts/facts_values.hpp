// Session facts as the tests read and compare them: the record text read
// strictly, and the record form as a value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "facts/session_facts.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace korvel {

inline std::expected<std::optional<SessionFacts>, std::string> parse_session_facts(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return session_facts_from_json(*value);
}

inline OrderedJson session_facts_json(const std::optional<SessionFacts>& facts) {
  JsonWriter out(-1);
  write_session_facts(out, facts);
  return *json::parse_ordered(out.take());
}

inline OrderedJson environment_json(const std::optional<Environment>& env) {
  JsonWriter out(-1);
  write_environment(out, env);
  return *json::parse_ordered(out.take());
}

}  // namespace korvel
