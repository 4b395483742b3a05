/*
 * Turns what a transcript scan knows of a session into a client context, builds the envelope every
 * usage event starts from, and appends events to the outbox. model_family trims and lowercases a
 * model name, then sorts it by prefix and substring tests in a fixed order.
 * normalize_client_version accepts only a short numeric core with an optional suffix of letters,
 * digits and dots. client_context combines both, and event_envelope writes the family word and any
 * normalised version beside the build's fixed identifiers.
 */
#include "metrics/usage_event.hpp"

#include <algorithm>
#include <ranges>

#include "build_settings.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "util/ascii.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two or three dot-separated runs of 1 to 4 digits.
bool is_version_core(std::string_view core) {
  // Parts are counted as they come, so a fourth part fails at once, and split yields an empty
  // piece for a leading, trailing or doubled dot. "1.2.3" passes with 3 parts; "1" fails with one
  // part; "1..2" fails on its empty middle piece.
  int parts = 0;
  for (auto part : core | std::views::split('.')) {
    std::string_view digits(part.begin(), part.end());
    if (++parts > 3 || digits.empty() || digits.size() > 4 || !std::ranges::all_of(digits, is_digit))
      return false;
  }
  return parts >= 2;
}

bool is_version_suffix(std::string_view suffix) {
  // The text after the first '-' or '+', so any later '-' or '+' fails here: "1.2-rc.1" passes but
  // "1.2-rc-1" does not.
  return !suffix.empty() && suffix.size() <= 24 &&
         std::ranges::all_of(suffix, [](char c) { return is_letter(c) || is_digit(c) || c == '.'; });
}

}  // namespace

std::string_view model_family_word(ModelFamily family) {
  switch (family) {
    case ModelFamily::ClaudeOpus:
      return "claude-opus";
    case ModelFamily::ClaudeSonnet:
      return "claude-sonnet";
    case ModelFamily::ClaudeHaiku:
      return "claude-haiku";
    case ModelFamily::ClaudeFable:
      return "claude-fable";
    case ModelFamily::ClaudeOther:
      return "claude-other";
    case ModelFamily::Codex:
      return "codex";
    case ModelFamily::Gpt:
      return "gpt";
    case ModelFamily::OSeries:
      return "o-series";
    case ModelFamily::Gemini:
      return "gemini";
    case ModelFamily::Other:
      return "other";
    case ModelFamily::Unknown:
      break;
  }
  // Unknown breaks out of the switch to reach this shared return.
  return "unknown";
}

ModelFamily model_family(const std::optional<std::string>& model_name) {
  if (!model_name) return ModelFamily::Unknown;
  // Trimming comes first, so " Claude-3-Opus " becomes "claude-3-opus" and is ClaudeOpus.
  std::string_view trimmed = trim_white_space(*model_name);
  if (trimmed.empty()) return ModelFamily::Unknown;
  const std::string name = ascii::lower(trimmed);
  // Order matters: "claude-opus-sonnet" is opus, "gpt-5-codex" is codex.
  if (name.starts_with("claude")) {
    if (name.contains("opus")) return ModelFamily::ClaudeOpus;
    if (name.contains("sonnet")) return ModelFamily::ClaudeSonnet;
    if (name.contains("haiku")) return ModelFamily::ClaudeHaiku;
    if (name.contains("fable")) return ModelFamily::ClaudeFable;
    return ModelFamily::ClaudeOther;
  }
  if (name.contains("codex")) return ModelFamily::Codex;
  if (name.starts_with("gpt")) return ModelFamily::Gpt;
  // An 'o' followed at once by a digit, as in "o3-mini"; "omni" fails here and ends as Other.
  if (name.size() >= 2 && name[0] == 'o' && is_digit(name[1])) return ModelFamily::OSeries;
  if (name.contains("gemini")) return ModelFamily::Gemini;
  return ModelFamily::Other;
}

// Cut at the first '-' or '+': "1.2.3+build.7" splits into core "1.2.3" and suffix "build.7" and
// becomes "1.2.3-build.7", while "v1.2" fails on its core. Blank text leaves an empty core, which
// also fails.
std::optional<std::string> normalize_client_version(std::string_view text) {
  text = trim_white_space(text);
  const size_t cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  if (!is_version_core(core)) return std::nullopt;
  if (cut == std::string_view::npos) return std::string(core);
  std::string_view suffix = text.substr(cut + 1);
  if (!is_version_suffix(suffix)) return std::nullopt;
  return std::string(core) + "-" + std::string(suffix);
}

ClientContext client_context(const TranscriptScan& scan) {
  ClientContext context;
  context.model = model_family(scan.model);
  // A version that fails normalisation leaves client_version empty rather than carrying the raw
  // text.
  if (scan.client_version) context.client_version = normalize_client_version(*scan.client_version);
  return context;
}

UsageEvent event_envelope(std::string_view at, std::string_view client, std::string_view vendor_session_id,
                          std::string_view channel_id, std::string_view event, const ClientContext& context) {
  UsageEvent out = Json::object();
  out["at"] = at;
  out["client"] = client;
  out["vendor_session_id"] = vendor_session_id;
  out["channel_id"] = channel_id;
  // The three build identifiers come from the build settings, not the arguments, so every event
  // from one build carries the same values.
  out["korvel_version"] = build::kVersion;
  out["wording_version"] = build::kClientWordingId;
  out["skill_hash"] = build::kSkillHash;
  out["model"] = model_family_word(context.model);
  out["event"] = event;
  if (context.client_version) out["client_version"] = *context.client_version;
  return out;
}

void append_outbox_event(const UsageEvent& event) { append_jsonl(outbox_path(), event); }

void append_outbox_events(std::span<const UsageEvent> events) { append_jsonl_lines(outbox_path(), events); }

}  // namespace korvel
