// Reading and planting whole files in tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/files.hpp"

namespace korvel::testing {

// The file's bytes, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or(""); }

// Writes bytes to p, creating its missing parent directories.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Golden-file tests rewrite their golden files instead of comparing when
// KORVEL_UPDATE_GOLDEN is set.
inline bool update_golden() { return std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr; }

}  // namespace korvel::testing
