#include "foundation/jsonl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <string>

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

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True when the file at path is non-empty and its last byte is not a line
// feed, or that byte cannot be read.
bool last_line_torn(const std::filesystem::path& path) {
  UniqueFd in = open_log_file(path, O_RDONLY);
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  ssize_t n;
  do n = ::pread(in.get(), &last, 1, st.st_size - 1);
  while (n < 0 && errno == EINTR);
  return n != 1 || last != '\n';
}

}  // namespace

void append_jsonl(const std::filesystem::path& path, const Json& value) {
  if (path.empty() || !path.has_filename()) return;
  std::filesystem::path dir = path.parent_path();
  (void)create_dir_all(dir, 0777);  // a failure shows up at the next step

  UniqueFd lock = open_log_file(log_lock_path(path), O_WRONLY | O_CREAT);
  if (!lock) return;
  if (!lock_wait(lock.get(), LockKind::Exclusive)) return;

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kJsonlRotateBytes)
    ::rename(path.c_str(), rotated_jsonl_path(path).c_str());  // on failure the line goes to the big file

  UniqueFd log = open_log_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!log) return;

  // The whole line is built first so that it reaches the file in one write.
  std::string line = json::dump_compact(value);
  line.push_back('\n');

  if (last_line_torn(path)) write_all(log.get(), "\n", 1);
  write_all(log.get(), line.data(), line.size());
  // log closes before lock: the lock covers the whole append.
}

void append_sync_event(const Json& value) { append_jsonl(sync_log_path(), value); }

}  // namespace korvel
