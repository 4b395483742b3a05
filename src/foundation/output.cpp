#include "foundation/output.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "util/json_writer.hpp"

namespace korvel {

void print_json_or_text(bool json, std::string_view text, const Json& value) {
  auto put = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
  // A large report goes out as it is written, never held whole as text.
  if (json)
    write_json(value, 2, put);
  else
    put(text);
  put("\n");
  std::fflush(stdout);
}

void print_warning(std::string_view text) {
  std::string out = "korvel: warning — ";
  out += text;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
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

std::string format_bytes(std::uint64_t bytes, Rounding rounding) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  const auto [unit, name] = bytes < kMiB   ? std::pair{kKiB, " KB"}
                            : bytes < kGiB ? std::pair{kMiB, " MB"}
                                           : std::pair{kGiB, " GB"};
  char buf[64];
  if (rounding == Rounding::Nearest) {
    // printf rounds the binary value to nearest, so the exact ties .25 and
    // .75 go to the even digit.
    std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(bytes) / static_cast<double>(unit), name);
    return buf;
  }
  // Whole tenths of the unit, exactly: the remainder times ten stays far
  // below overflow.
  const std::uint64_t rest = bytes % unit * 10;
  std::uint64_t tenths = bytes / unit * 10 + rest / unit;
  if (rounding == Rounding::Up && rest % unit != 0) ++tenths;
  std::snprintf(buf, sizeof buf, "%llu.%llu%s", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10), name);
  return buf;
}

}  // namespace korvel
