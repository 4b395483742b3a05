/*
 * Reads complete lines from an open descriptor between two byte offsets, using pread in chunks of
 * kChunkBytes so the descriptor's file position is never moved. LineReader keeps in buf_ only the
 * bytes from buf_start_ on, which hold at most the line being assembled, and next() returns a view
 * into that buffer. A line longer than max_line_ has its bytes discarded and comes back flagged
 * too_long. resume_offset checks whether a stored offset sits just after a newline before reading
 * resumes there.
 */
#include "metrics/outbox_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvel {
namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

// pread retried on EINTR: the byte count, or -1 with errno set.
ssize_t read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do n = ::pread(fd, into, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

LineReader::LineReader(int fd, std::uint64_t start, std::uint64_t end, std::size_t max_line, LastLine last)
    : fd_(fd), pos_(start), end_(end), max_line_(max_line), last_(last), buf_start_(start) {}

std::optional<LineReader::Line> LineReader::rest(bool too_long) {
  if (last_ == LastLine::NeedsNewline || pos_ >= end_) return std::nullopt;
  Line line;
  line.too_long = too_long;
  if (!too_long) line.text = std::string_view(buf_).substr(static_cast<std::size_t>(pos_ - buf_start_));
  pos_ = end_;
  return line;
}

Result<std::optional<LineReader::Line>> LineReader::next() {
  bool too_long = false;
  std::uint64_t scan = pos_;  // bytes before it hold no newline of this line
  for (;;) {
    // The search starts at scan, so bytes already searched are not searched again after each new
    // chunk is appended.
    const std::size_t newline = buf_.find('\n', static_cast<std::size_t>(scan - buf_start_));
    if (newline != std::string::npos) {
      const std::uint64_t newline_at = buf_start_ + newline;
      Line line;
      line.too_long = too_long || newline_at - pos_ > max_line_;
      if (!line.too_long)
        line.text = std::string_view(buf_).substr(static_cast<std::size_t>(pos_ - buf_start_),
                                                  static_cast<std::size_t>(newline_at - pos_));
      pos_ = newline_at + 1;
      return line;
    }
    scan = buf_start_ + buf_.size();
    // For example, with max_line_ 10, pos_ 0 and 12 buffered bytes without a newline, the line is
    // too long: buf_ is emptied and buf_start_ becomes 12.
    if (scan - pos_ > max_line_) too_long = true;
    // Keep only the unfinished line, and nothing of one already too long.
    const std::uint64_t keep_from = too_long ? scan : pos_;
    buf_.erase(0, static_cast<std::size_t>(keep_from - buf_start_));
    buf_start_ = keep_from;
    if (scan >= end_) return rest(too_long);

    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, end_ - scan));
    const std::size_t had = buf_.size();
    buf_.resize(had + want);
    const ssize_t n = read_at(fd_, buf_.data() + had, want, scan);
    if (n < 0) return std::unexpected(errno_to_error());
    buf_.resize(had + static_cast<std::size_t>(n));
    if (n == 0) {  // the file shrank under us
      // Lowering end_ to scan makes later calls stop here, and rest() decides whether the partial
      // line counts.
      end_ = scan;
      return rest(too_long);
    }
  }
}

Result<std::uint64_t> resume_offset(int fd, std::uint64_t offset, std::uint64_t end) {
  offset = std::min(offset, end);
  if (offset == 0) return 0;
  char before = 0;
  const ssize_t n = read_at(fd, &before, 1, offset - 1);
  if (n < 0) return std::unexpected(errno_to_error());
  // For example, with offset 100 and a newline at byte 99, the result is 100. Any other byte, or a
  // short read, restarts reading from 0.
  return n == 1 && before == '\n' ? offset : 0;
}

}  // namespace korvel
