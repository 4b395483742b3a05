// Counts the opens of the files in some directories while a test runs, as
// the kernel reports them (inotify), so that a test can say how often an
// operation reads a record without any hook in the code under test.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvel::testing {

class FileOpens {
 public:
  // Watches each directory (which must exist) from now on.
  explicit FileOpens(const std::vector<std::filesystem::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& dir : dirs) {
      int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
      if (wd >= 0) dirs_[wd] = dir;
    }
  }
  ~FileOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  bool watching() const { return fd_ >= 0 && !dirs_.empty(); }

  // The opens of dir/name seen so far (the events queued up to now).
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
