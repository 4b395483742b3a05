// Reading and planting whole files in tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korvel::testing {

// The file's bytes, or "" when it cannot be read. Plain streams, so that
// tests of every layer, platform's too, can use it.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes to p, creating its missing parent directories.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Golden-file tests rewrite their golden files instead of comparing when
// KORVEL_UPDATE_GOLDEN is set.
inline bool update_golden() { return std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr; }

}  // namespace korvel::testing
