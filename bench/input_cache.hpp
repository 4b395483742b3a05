// Inputs a benchmark makes once and keeps between runs. Each lives in a
// directory of its own under a root, named by a digest of what made it:
// this program (the generator's code and the library code it writes records
// with) and the generator's arguments. An input made by another build or
// with other arguments is never taken for this one, so a figure always
// measures the input of the tree that was built. An input is made in place
// (records in it may name their own paths) and counts once its marker is
// written, last, so one cut short is made again; making one removes the
// root's inputs that were not used for a day.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "util/digest.hpp"

namespace korvel::bench {

// The first 16 hex digits of the SHA-256 of this program's file and args;
// empty when the program cannot be read.
inline std::string input_key(std::string_view args) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  if (!self) return {};
  Hasher hash = Hasher::sha256();
  std::string block(1 << 20, '\0');
  while (self.read(block.data(), static_cast<std::streamsize>(block.size())) || self.gcount() > 0)
    hash.update(block.data(), static_cast<std::size_t>(self.gcount()));
  hash.update("\0", 1);
  hash.update(args);
  return hash.finish_hex().substr(0, 16);
}

// The directory under root that holds the input args name, made by
// make(dir) when missing (make returns false when it failed); empty when
// it could not be made.
inline std::filesystem::path cached_input(const std::filesystem::path& root, std::string_view args,
                                          const std::function<bool(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  const std::string key = input_key(args);
  if (key.empty()) return {};
  const fs::path dir = root / key;
  const fs::path marker = dir / ".made";
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  if (fs::exists(marker, ec)) {
    fs::last_write_time(dir, now, ec);
    return dir;
  }
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code old;
    if (entry.last_write_time(old) < now - std::chrono::hours(24) && !old) fs::remove_all(entry.path(), old);
  }
  fs::remove_all(dir, ec);
  std::fprintf(stderr, "making the input in %s\n", dir.c_str());
  if (!fs::create_directories(dir, ec) || !make(dir) || !std::ofstream(marker)) {
    fs::remove_all(dir, ec);
    return {};
  }
  return dir;
}

}  // namespace korvel::bench
