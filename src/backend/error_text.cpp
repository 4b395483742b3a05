#include "backend/error_text.hpp"

#include "util/display.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

bool is_code_word(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string http_error_text(std::string_view message, std::uint16_t status, std::string_view suffix) {
  return display_text(message) + " (HTTP " + std::to_string(status) + ")" + display_text(suffix);
}

std::string error_message_from_body(std::uint16_t status, std::string_view body) {
  std::string fallback = http_error_text("request failed", status);
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fallback;
  const Json& obj = *parsed;

  std::string suffix;
  for (const char* word : {"code", "error"}) {
    const Json* v = json::find(obj, word);
    if (v && is_code_word(*v)) {
      suffix = std::string(" [") + word + " " + v->get<std::string>() + "]";
      break;
    }
  }
  for (const char* key : {"message", "hint", "details", "error"}) {
    const Json* v = json::find(obj, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty())
      return http_error_text(v->get_ref<const std::string&>(), status, suffix);
  }
  return fallback;
}

CommandError status_error(std::uint16_t status, std::string_view body) {
  std::string message = error_message_from_body(status, body);
  if (status == 401 || status == 403) return CommandError::denied(std::move(message));
  if (status == 429) return CommandError::transfer({std::move(message), "http", "429"});
  if (status == 503) return CommandError::transfer({std::move(message), "http", "503"});
  return CommandError::api(std::move(message));
}

}  // namespace korvel
