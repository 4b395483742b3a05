// What one transcript says about its session, and its stored JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace korvel {

// The working context a session ran in. The scanner fills only cwd and
// git_branch; the other two are carried when a stored record has them.
struct Environment {
  std::optional<std::string> cwd;
  std::optional<std::string> repository_root;
  std::optional<std::string> git_branch;
  std::optional<std::string> worktree_path;

  bool operator==(const Environment&) const = default;
};

// Fields in declaration order, which is also the written order.
struct SessionFacts {
  std::optional<std::string> started_at;        // "YYYY-MM-DDTHH:MM:SSZ"
  std::optional<std::string> last_activity_at;  // same form
  std::uint64_t size_bytes = 0;
  std::uint64_t record_count = 0;           // non-empty lines
  std::optional<std::string> source_title;  // never empty
  std::optional<Environment> environment;
  std::uint64_t korvel_actions = 0;  // doorway_calls + consultations
  std::uint64_t doorway_calls = 0;
  std::uint64_t consultations = 0;  // mirror reads
  std::uint64_t unprompted_consultations = 0;
  std::uint64_t prompted_consultations = 0;
  std::uint64_t human_korvel_mentions = 0;
  std::uint64_t compactions = 0;

  bool operator==(const SessionFacts&) const = default;
};

// Strict readers: unknown keys are skipped, missing keys take defaults, a
// repeated key, a wrong type or a count that is not a non-negative 64-bit
// integer makes the record unreadable. JSON null gives nullopt.
[[nodiscard]] std::expected<std::optional<SessionFacts>, std::string> session_facts_from_json(
    const Json& value);
[[nodiscard]] std::expected<std::optional<Environment>, std::string> environment_from_json(const Json& value);

// Record form: every key present in declaration order, absent texts as null.
void write_session_facts(JsonWriter& out, const std::optional<SessionFacts>& facts);
void write_environment(JsonWriter& out, const std::optional<Environment>& env);

// Generic form (keys sorted): null, or all four keys as string or null.
Json environment_value(const std::optional<Environment>& env);

}  // namespace korvel
