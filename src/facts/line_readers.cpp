/*
 * Answers questions about single transcript lines for the two transcript formats handled by the
 * claude_ and codex_ readers. Each public reader first checks the TranscriptLine's byte probes,
 * then parses through parse_line and walks the value for the expected shape. The prompt readers
 * give NotPrompt for lines that are not human prompts. They give Plain when the product word is
 * absent, decided without parsing, and otherwise let mentions_korvel choose between Plain and
 * Mentions. content_text and join_lines are shared: the text elements of a content array are
 * joined with newlines.
 */
#include "facts/line_readers.hpp"

#include "facts/assistant_text.hpp"
#include "facts/tool_calls.hpp"

namespace korvel {
namespace {

// True only for a present string value equal to s; a missing member, a number or null all give
// false.
bool is_string(const Json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

bool top_type_is(const Json& v, std::string_view type) { return is_string(json::find(v, "type"), type); }

// Puts one newline between parts and none at either end: {"a","b"} gives "a\nb", and an empty
// vector gives "".
std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// message.content of a parsed line when it is an array.
const Json* content_array(const Json& v) {
  const Json* message = json::find(v, "message");
  const Json* content = message ? json::find(*message, "content") : nullptr;
  return content && content->is_array() ? content : nullptr;
}

// The doorway's name and the mirror path both hold the product word, so
// the word alone answers whether the line names any of the three.
bool mentions_any(const TranscriptLine& line) { return line.has_product_word(); }

// Never yields NotPrompt; callers must rule that out before asking about the text.
PromptAnswer answer_for(std::string_view text) {
  return mentions_korvel(text) ? PromptAnswer::Mentions : PromptAnswer::Plain;
}

}  // namespace

std::optional<Json> parse_line(std::string_view bytes) {
  // The library takes a NUL byte outside a string for the end of the input
  // and would answer for the value before it; a line holding one is not
  // one JSON value.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  // The depth guard runs on the raw bytes before parsing, so an over-deep line is refused without
  // building any tree.
  if (!json::nesting_within(bytes, json::kMaxNesting)) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value instead of throwing; the next
  // line checks for it.
  Json v = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::vector<std::string> content_text(const Json& elements) {
  std::vector<std::string> out;
  // A non-array gives an empty list rather than an error.
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    // Elements of any other type are skipped, and so is a "text" element whose "text" is missing
    // or not a string.
    if (!top_type_is(e, "text")) continue;
    const Json* text = json::find(e, "text");
    if (text && text->is_string()) out.push_back(text->get<std::string>());
  }
  return out;
}

PromptAnswer claude_user_prompt(const TranscriptLine& line) {
  // The probes decide most lines from the bytes alone, before any parse.
  if (!line.has(Probe::TypeUser)) return PromptAnswer::NotPrompt;
  // Tool results, meta lines and compact summaries carry the user type but are not human prompts;
  // both probe variants of each key are checked.
  if (line.has(Probe::ToolResult) || line.has(Probe::IsMeta) || line.has(Probe::IsMetaSpaced) ||
      line.has(Probe::IsCompactSummary) || line.has(Probe::IsCompactSummarySpaced))
    return PromptAnswer::NotPrompt;
  // Without the product word no text can mention it, so the line is Plain without parsing.
  if (!line.has_product_word()) return PromptAnswer::Plain;
  auto v = parse_line(line.bytes());
  // A probe can match inside a string, so the parsed top-level type is checked again; a line that
  // fails to parse is NotPrompt, not Plain.
  if (!v || !top_type_is(*v, "user")) return PromptAnswer::NotPrompt;
  const Json* message = json::find(*v, "message");
  if (!message) return PromptAnswer::NotPrompt;
  const Json* content = json::find(*message, "content");
  if (!content) return PromptAnswer::NotPrompt;
  if (content->is_string()) return answer_for(content->get_ref<const std::string&>());
  if (!content->is_array()) return PromptAnswer::NotPrompt;
  // A single tool_result element anywhere makes the whole line not a prompt, even with text
  // elements beside it.
  for (const auto& e : *content)
    if (top_type_is(e, "tool_result")) return PromptAnswer::NotPrompt;
  // All text elements are checked together, so a mention in any one of them gives Mentions.
  return answer_for(join_lines(content_text(*content)));
}

PromptAnswer codex_user_message(const TranscriptLine& line) {
  if (!line.has(Probe::EventMsg) || !line.has(Probe::UserMessage)) return PromptAnswer::NotPrompt;
  if (!line.has_product_word()) return PromptAnswer::Plain;
  auto v = parse_line(line.bytes());
  if (!v) return PromptAnswer::NotPrompt;
  const Json* payload = json::find(*v, "payload");
  if (!payload || !top_type_is(*payload, "user_message")) return PromptAnswer::NotPrompt;
  const Json* message = json::find(*payload, "message");
  // A missing or non-string message is checked as an empty view rather than answering NotPrompt.
  return answer_for(message && message->is_string() ? message->get_ref<const std::string&>()
                                                    : std::string_view());
}

std::vector<ToolCall> claude_tool_uses(const TranscriptLine& line) {
  std::vector<ToolCall> calls;
  // Without the tool_use probe or the product word, no calls are returned and the line is never
  // parsed.
  if (!line.has(Probe::TypeAssistant) || !line.has(Probe::ToolUse) || !mentions_any(line)) return calls;
  auto v = parse_line(line.bytes());
  if (!v || !top_type_is(*v, "assistant")) return calls;
  const Json* content = content_array(*v);
  if (!content) return calls;
  for (const auto& e : *content) {
    if (!top_type_is(e, "tool_use")) continue;
    const Json* input = json::find(e, "input");
    // Each tool_use element gives one call, in content order; the input is re-serialized
    // compactly, and a missing input gives empty text.
    calls.emplace_back(json::get_string(e, "name"), input ? json::dump_compact(*input) : std::string());
  }
  return calls;
}

std::optional<ToolCall> codex_tool_call(const TranscriptLine& line) {
  if (!line.has(Probe::ResponseItem) || !(line.has(Probe::FunctionCall) || line.has(Probe::CustomToolCall)) ||
      !mentions_any(line))
    return std::nullopt;
  auto v = parse_line(line.bytes());
  if (!v || !top_type_is(*v, "response_item")) return std::nullopt;
  const Json* payload = json::find(*v, "payload");
  if (!payload) return std::nullopt;
  // The two payload types keep their input under different members: "input" for custom_tool_call
  // and "arguments" for function_call.
  const char* member = nullptr;
  if (top_type_is(*payload, "custom_tool_call"))
    member = "input";
  else if (top_type_is(*payload, "function_call"))
    member = "arguments";
  else
    return std::nullopt;
  const Json* input = json::find(*payload, member);
  // A payload without the chosen member gives a call with empty input text.
  return ToolCall{json::get_string(*payload, "name"), input ? value_text(*input) : std::string()};
}

std::optional<std::string> claude_assistant_text(const TranscriptLine& line) {
  if (!line.has(Probe::TypeAssistant) || !line.has(Probe::TypeText)) return std::nullopt;
  // Most lines are decided in one pass; the value tree reads the rest.
  AssistantTextRead read = read_assistant_text(line.bytes());
  // Only a Text outcome is taken as final; every other outcome falls through to the full parse
  // below.
  if (read.outcome == AssistantTextRead::Outcome::Text) return std::move(read.text);
  auto v = parse_line(line.bytes());
  if (!v || !top_type_is(*v, "assistant")) return std::nullopt;
  const Json* content = content_array(*v);
  if (!content) return std::nullopt;
  std::vector<std::string> parts = content_text(*content);
  // A content array without text elements gives nullopt rather than an empty string.
  if (parts.empty()) return std::nullopt;
  return join_lines(parts);
}

std::optional<std::string> codex_agent_message(const TranscriptLine& line) {
  // There is no product-word filter here: every agent message that passes the probes and parses is
  // returned.
  if (!line.has(Probe::EventMsg) || !line.has(Probe::AgentMessage)) return std::nullopt;
  auto v = parse_line(line.bytes());
  if (!v) return std::nullopt;
  const Json* payload = json::find(*v, "payload");
  if (!payload || !top_type_is(*payload, "agent_message")) return std::nullopt;
  const Json* message = json::find(*payload, "message");
  if (!message || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

}  // namespace korvel
