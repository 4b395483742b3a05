/*
 * Reads and writes the stored JSON form of SessionFacts and Environment. The readers check each
 * known key with read_text or read_count and report the first mismatch as a message naming the
 * found and expected type. The write_ functions stream every member through JsonWriter in
 * declaration order. environment_value instead builds a Json value whose keys sort alphabetically,
 * so the two Environment forms differ in key order.
 */
#include "facts/session_facts.hpp"

#include <array>
#include <utility>

namespace korvel {
namespace {

using Error = std::string;

// Supplies the type words for error messages; for example, an array where a string belongs gives
// "invalid type: sequence, expected a string".
std::string type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    default:
      return "value";
  }
}

std::expected<std::optional<std::string>, Error> read_text(const Json& v) {
  // Null means absent, the same as a missing key.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + type_word(v) + ", expected a string");
}

std::expected<std::uint64_t, Error> read_count(const Json& v) {
  // The JSON library stores non-negative integer literals as unsigned, so the signed branch mainly
  // sees negatives; for example, -3 gives "invalid value: integer `-3`, expected u64".
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer())
    return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) +
                           "`, expected u64");
  // Floating-point values such as 1.0 are refused, as are strings, booleans and null.
  return std::unexpected("invalid type: " + type_word(v) + ", expected u64");
}

// Reads each key of `fields` that the object has into its slot; the first
// failure is returned.
template <typename T, std::size_t N, typename Read>
std::optional<Error> read_fields(const Json& object, const std::array<std::pair<const char*, T*>, N>& fields,
                                 Read read) {
  // An absent key leaves its slot's default, and array order decides which error is reported when
  // several keys are wrong.
  for (const auto& [key, slot] : fields) {
    const Json* v = json::find(object, key);
    if (!v) continue;
    auto got = read(*v);
    // Slots read before the failure stay written; the caller drops the whole object on error.
    if (!got) return got.error();
    *slot = std::move(*got);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Environment>, std::string> environment_from_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object())
    return std::unexpected("invalid type: " + type_word(value) + ", expected struct Environment");
  Environment env;
  const std::array<std::pair<const char*, std::optional<std::string>*>, 4> fields{{
      {"cwd", &env.cwd},
      {"repository_root", &env.repository_root},
      {"git_branch", &env.git_branch},
      {"worktree_path", &env.worktree_path},
  }};
  if (auto err = read_fields(value, fields, read_text)) return std::unexpected(*err);
  return env;
}

std::expected<std::optional<SessionFacts>, std::string> session_facts_from_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object())
    return std::unexpected("invalid type: " + type_word(value) + ", expected struct SessionFacts");
  SessionFacts f;
  const std::array<std::pair<const char*, std::optional<std::string>*>, 3> texts{{
      {"started_at", &f.started_at},
      {"last_activity_at", &f.last_activity_at},
      {"source_title", &f.source_title},
  }};
  // Texts are read before counts and counts before environment, so a bad text is the error
  // reported even when a count is also bad.
  if (auto err = read_fields(value, texts, read_text)) return std::unexpected(*err);
  const std::array<std::pair<const char*, std::uint64_t*>, 9> counts{{
      {"size_bytes", &f.size_bytes},
      {"record_count", &f.record_count},
      {"korvel_actions", &f.korvel_actions},
      {"doorway_calls", &f.doorway_calls},
      {"consultations", &f.consultations},
      {"unprompted_consultations", &f.unprompted_consultations},
      {"prompted_consultations", &f.prompted_consultations},
      {"human_korvel_mentions", &f.human_korvel_mentions},
      {"compactions", &f.compactions},
  }};
  if (auto err = read_fields(value, counts, read_count)) return std::unexpected(*err);
  // A missing environment stays nullopt; an explicit null gives nullopt through
  // environment_from_json.
  if (const Json* v = json::find(value, "environment")) {
    auto env = environment_from_json(*v);
    if (!env) return std::unexpected(env.error());
    f.environment = std::move(*env);
  }
  return f;
}

void write_environment(JsonWriter& out, const std::optional<Environment>& env) {
  // A missing environment is written as null rather than as an object of nulls.
  if (!env) return out.null();
  out.begin_object();
  for (auto [key, value] :
       {std::pair{"cwd", &env->cwd}, std::pair{"repository_root", &env->repository_root},
        std::pair{"git_branch", &env->git_branch}, std::pair{"worktree_path", &env->worktree_path}}) {
    out.key(key);
    out.string_or_null(*value);
  }
  out.end_object();
}

void write_session_facts(JsonWriter& out, const std::optional<SessionFacts>& facts) {
  if (!facts) return out.null();
  const SessionFacts& f = *facts;
  out.begin_object();
  out.key("started_at");
  out.string_or_null(f.started_at);
  out.key("last_activity_at");
  out.string_or_null(f.last_activity_at);
  out.key("size_bytes");
  out.number(f.size_bytes);
  out.key("record_count");
  out.number(f.record_count);
  out.key("source_title");
  out.string_or_null(f.source_title);
  out.key("environment");
  write_environment(out, f.environment);
  // korvel_actions is written as stored; nothing here checks it against doorway_calls plus
  // consultations.
  for (auto [key, count] :
       {std::pair{"korvel_actions", f.korvel_actions}, std::pair{"doorway_calls", f.doorway_calls},
        std::pair{"consultations", f.consultations},
        std::pair{"unprompted_consultations", f.unprompted_consultations},
        std::pair{"prompted_consultations", f.prompted_consultations},
        std::pair{"human_korvel_mentions", f.human_korvel_mentions},
        std::pair{"compactions", f.compactions}}) {
    out.key(key);
    out.number(count);
  }
  out.end_object();
}

// The value's keys sort alphabetically whatever the assignment order, putting git_branch before
// repository_root.
Json environment_value(const std::optional<Environment>& env) {
  if (!env) return nullptr;
  Json out = Json::object();
  out["cwd"] = json::text_or_null(env->cwd);
  out["git_branch"] = json::text_or_null(env->git_branch);
  out["repository_root"] = json::text_or_null(env->repository_root);
  out["worktree_path"] = json::text_or_null(env->worktree_path);
  return out;
}

}  // namespace korvel
