#include "backend/publish_error.hpp"

#include <string>
#include <string_view>

namespace korvel {

namespace {

struct Marker {
  std::string_view marker;
  std::string_view code;  // empty: Denied
};

constexpr Marker kMarkers[] = {
    {"[code PL001]", "client_too_old"},  {"[code PL002]", "generation_conflict"},
    {"[code PL003]", "layout_rejected"}, {"[code PL004]", "PL004"},
    {"[code PL005]", "PL005"},           {"[code 55000]", ""},
};

}  // namespace

CommandError classify_publish_error(CommandError error) {
  const std::string text = error.text();
  for (const auto& m : kMarkers) {
    if (text.find(m.marker) == std::string::npos) continue;
    if (m.code.empty()) return CommandError::denied(text);
    std::string message = text;
    if (m.code == "client_too_old")
      message = "this Korvel is too old to publish; install the current version (" + text + ")";
    return CommandError::transfer(Fault{std::move(message), "rpc", std::string(m.code)});
  }
  return error;
}

}  // namespace korvel
