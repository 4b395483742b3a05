/*
 * Builds the error of a refused backend answer. read_refusal parses the JSON body once. It takes
 * an identifier-like value of code or error for the suffix and the cause, and the first non-empty
 * message, hint, details or error string for the text. denied_error and status_error wrap that
 * Refusal in the CommandError kind that the status calls for.
 */
#include "backend/error_text.hpp"

#include "util/display.hpp"
#include "util/json.hpp"

namespace korvel {

std::string http_error_text(std::string_view message, std::uint16_t status, std::string_view suffix) {
  return display_text(message) + " (HTTP " + std::to_string(status) + ")" + display_text(suffix);
}

Refusal read_refusal(std::uint16_t status, std::string_view body) {
  // Returned when no message string is found, even if a code was found, so the cause then carries
  // only the status.
  Refusal fallback{http_error_text("request failed", status), ApiCause::refused(status)};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fallback;
  const Json& obj = *parsed;

  std::string suffix;
  ApiCause cause = ApiCause::refused(status);
  // code is tried before error and the first value that passes is_code_word wins; e.g. 404 with
  // {"code":"C","message":"gone"} gives "gone (HTTP 404) [code C]".
  for (auto [word, member] :
       {std::pair{"code", ApiCause::Member::Code}, {"error", ApiCause::Member::Error}}) {
    const Json* v = json::find(obj, word);
    if (v && v->is_string() && is_code_word(v->get_ref<const std::string&>())) {
      cause = ApiCause::refused(status, member, v->get_ref<const std::string&>());
      suffix = std::string(" [") + word + " " + cause.code + "]";
      break;
    }
  }
  // error may serve as both suffix and text: {"error":"E"} with E passing is_code_word at 400
  // gives "E (HTTP 400) [error E]".
  for (const char* key : {"message", "hint", "details", "error"}) {
    const Json* v = json::find(obj, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
      return {http_error_text(v->get_ref<const std::string&>(), status, suffix), std::move(cause)};
  }
  return fallback;
}

CommandError denied_error(std::uint16_t status, std::string_view body) {
  Refusal refusal = read_refusal(status, body);
  return CommandError::denied(std::move(refusal.message), std::move(refusal.cause));
}

CommandError status_error(std::uint16_t status, std::string_view body) {
  // 401 and 403 are Denied whatever the body says.
  if (status == 401 || status == 403) return denied_error(status, body);
  Refusal refusal = read_refusal(status, body);
  // 429 and 503 become Transfer faults of kind "http" with the status as detail, e.g. http/503,
  // keeping the refusal's text and cause.
  if (status == 429 || status == 503)
    return CommandError::transfer({std::move(refusal.message), "http", std::to_string(status)},
                                  std::move(refusal.cause));
  return CommandError::api(std::move(refusal.message), std::move(refusal.cause));
}

}  // namespace korvel
