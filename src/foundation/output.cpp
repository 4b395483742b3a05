#include "foundation/output.hpp"

#include <cmath>
#include <cstdio>

namespace korvel {

void print_json_or_text(bool json, std::string_view text, Json value) {
  std::string out = json ? json::dump_pretty(value) : std::string(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string format_age(std::optional<double> then, double now) {
  if (!then) return "never on this machine";
  double age = now - *then;
  if (!(age >= 0)) age = 0;
  double count;
  const char* unit;
  if (age < 90) {
    count = age;
    unit = "s";
  } else if (age < 5400) {
    count = age / 60;
    unit = "m";
  } else {
    count = age / 3600;
    unit = "h";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%s ago", std::floor(count + 0.5), unit);
  return buf;
}

}  // namespace korvel
