// The report of tests/probes/spawn_probe, the stand-in executable for
// detached children.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel::testing {

inline const std::string kSpawnProbe = KORVEL_SPAWN_PROBE;

struct ProbeReport {
  long pid = 0, ppid = 0, pgid = 0, sid = 0;
  std::string fds;  // "0 1 2"
  int blocked = -1;
  std::string sigpipe;
  bool stdio_null = false;
  std::vector<std::string> argv;
};

// Points the probe's report at a file in dir for as long as it lives.
class ProbeOutput {
 public:
  explicit ProbeOutput(const std::filesystem::path& dir)
      : path_(dir / "probe-report"), env_("KORVEL_SPAWN_PROBE_OUT", path_.string()) {}
  const std::filesystem::path& path() const { return path_; }

  // Waits for the detached probe to write its report; nullopt when it has
  // not after wait (a generous bound, not a speed check).
  std::optional<ProbeReport> wait(std::chrono::seconds wait = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(path_)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ProbeReport r;
    std::istringstream in(slurp(path_));
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      std::string key = line.substr(0, space);
      std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "pid") r.pid = std::stol(value);
      if (key == "ppid") r.ppid = std::stol(value);
      if (key == "pgid") r.pgid = std::stol(value);
      if (key == "sid") r.sid = std::stol(value);
      if (key == "fds") r.fds = value;
      if (key == "blocked") r.blocked = std::stoi(value);
      if (key == "sigpipe") r.sigpipe = value;
      if (key == "stdio_null") r.stdio_null = value == "1";
      if (key == "arg") r.argv.push_back(value);
    }
    return r;
  }

 private:
  std::filesystem::path path_;
  ScopedEnv env_;
};

}  // namespace korvel::testing
