// Counts events on the files in some directories while a test runs, as the
// kernel reports them (inotify): opens, or files renamed into place, so that
// a test can say how often an operation reads or writes a record without
// any hook in the code under test.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvel::testing {

class FileEvents {
 public:
  // Watches each directory (which must exist) from now on for the events
  // of the mask (IN_OPEN, IN_MOVED_TO, ...).
  explicit FileEvents(const std::vector<std::filesystem::path>& dirs, std::uint32_t mask = IN_OPEN)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& dir : dirs) {
      int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
      if (wd >= 0) dirs_[wd] = dir;
    }
  }
  ~FileEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  bool watching() const { return fd_ >= 0 && !dirs_.empty(); }

  // The events on dir/name seen so far (those queued up to now).
  int of(const std::filesystem::path& file) {
    drain();
    auto it = counts_.find(file);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more queued
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && dirs_.contains(event->wd)) ++counts_[dirs_[event->wd] / event->name];
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  int fd_;
  std::map<int, std::filesystem::path> dirs_;
  std::map<std::filesystem::path, int> counts_;
};

}  // namespace korvel::testing
