// What the fuzz targets share: the input as text, split into lines or
// fields, and the check that ends a run on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

namespace korvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between separators (a trailing empty piece included).
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// A property that must hold for every input; a failure is a finding.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// A record the reader accepts reads back once written, and the second
// writing is the first byte for byte. `read` gives an optional or expected
// record, `write` its text.
template <typename Read, typename Write>
void check_rewrite(std::string_view bytes, Read read, Write write) {
  auto record = read(bytes);
  if (!record) return;
  std::string text = write(*record);
  auto again = read(text);
  require(static_cast<bool>(again), "a written record reads");
  require(write(*again) == text, "a record rewrites unchanged");
}

// A scratch state home and user home under $TMPDIR for the whole run, made
// on first use (scripts/fuzz.sh points TMPDIR at its own directory).
inline const std::filesystem::path& scratch_home() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "user");
    ::setenv("HOME", (dir / "user").c_str(), 1);
    ::setenv("KORVEL_HOME", (dir / "home").c_str(), 1);
    return dir;
  }();
  return root;
}

}  // namespace korvel::fuzz
