// Tells when another thread or process is blocked waiting for a file lock,
// so a test can check what a waiter has not done yet without sleeping on a
// guess. Reads the kernel's lock table (Linux /proc/locks), where a blocked
// request is a line with "->".
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace korvel::testing {

// True once some request is blocked on the lock of the file at path; false
// when none is by the deadline.
inline bool wait_for_blocked_lock(const std::filesystem::path& path,
                                  std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (;;) {
    std::ifstream table("/proc/locks");
    for (std::string line; std::getline(table, line);)
      if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvel::testing
