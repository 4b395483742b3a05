#include "foundation/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "platform/fs.hpp"

namespace korvel {
namespace {

// Logs and their lock are opened without following a link at the last
// component: a planted link would send the lines to any file the user can
// write. Every refusal drops the line, like any other failed append.
UniqueFd open_log_file(const std::filesystem::path& path, int flags) {
  auto fd = open_regular(path, flags, 0600, LastLink::Refuse);
  return fd ? std::move(*fd) : UniqueFd();
}

// True when a log of size bytes does not end in a line feed, or its last
// byte cannot be read.
bool last_line_torn(int fd, off_t size) {
  if (size <= 0) return false;
  char last = 0;
  ssize_t n;
  do n = ::pread(fd, &last, 1, size - 1);
  while (n < 0 && errno == EINTR);
  return n != 1 || last != '\n';
}

}  // namespace

// Appends are frequent (a usage event per channel and sync), so each takes
// as few system calls as it can: the directory is made only when the lock
// cannot be opened, one descriptor serves the size, the torn-line check and
// the writes, and the lines between two rotations go in one write.
void append_jsonl_lines(const std::filesystem::path& path, std::span<const Json> values) {
  if (values.empty() || path.empty() || !path.has_filename()) return;
  // Every line is built first so that each reaches the file whole.
  std::vector<std::string> lines;
  lines.reserve(values.size());
  for (const Json& value : values) {
    lines.push_back(json::dump_compact(value));
    lines.back().push_back('\n');
  }

  UniqueFd lock = open_log_file(log_lock_path(path), O_WRONLY | O_CREAT);
  if (!lock) {
    (void)create_dir_all(path.parent_path(), 0777);  // a failure shows up at the next step
    lock = open_log_file(log_lock_path(path), O_WRONLY | O_CREAT);
  }
  if (!lock) return;
  if (!lock_wait(lock.get(), LockKind::Exclusive)) return;

  UniqueFd log;
  std::uint64_t size = 0;
  bool torn = false;
  // False when the log cannot be opened.
  auto open_log = [&] {
    log = open_log_file(path, O_RDWR | O_APPEND | O_CREAT);
    struct stat st;
    if (!log || ::fstat(log.get(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    torn = last_line_torn(log.get(), st.st_size);
    return true;
  };
  if (!open_log()) return;

  std::string pending;
  for (const std::string& line : lines) {
    if (size > kJsonlRotateBytes) {
      write_all(log.get(), pending);
      pending.clear();
      // On failure the line goes to the big file.
      if (::rename(path.c_str(), rotated_jsonl_path(path).c_str()) == 0 && !open_log()) return;
    }
    if (torn) pending += '\n';  // a line cut short stays apart from ours
    torn = false;
    pending += line;
    size += line.size();
  }
  write_all(log.get(), pending);
  // log closes before lock: the lock covers the whole append.
}

void append_jsonl(const std::filesystem::path& path, const Json& value) {
  append_jsonl_lines(path, std::span<const Json>(&value, 1));
}

JsonlBatches::JsonlBatches(std::size_t batch, Sink sink)
    : batch_(std::max<std::size_t>(batch, 1)), sink_(std::move(sink)) {}

JsonlBatches::JsonlBatches(const std::filesystem::path& path)
    : JsonlBatches(kJsonlBatchValues,
                   [path](std::span<const Json> values) { append_jsonl_lines(path, values); }) {}

bool JsonlBatches::add(Json value) {
  held_.push_back(std::move(value));
  if (held_.size() < batch_) return false;
  flush();
  return true;
}

void JsonlBatches::flush() {
  if (held_.empty()) return;
  sink_(held_);
  held_.clear();
}

void append_sync_event(const Json& value) { append_jsonl(sync_log_path(), value); }

}  // namespace korvel
