// Complete lines of an open file from a byte offset, read a chunk at a
// time: memory holds the line being read (at most the cap), never the file,
// so an outbox that grew past its rotation size costs no more than a small
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// Whether bytes after the last newline before end make a line: an outbox
// line without its newline may still be growing, a log's last line is read
// as it stands.
enum class LastLine { NeedsNewline, MayEndAtEnd };

class LineReader {
 public:
  struct Line {
    std::string_view text;  // without the newline; empty when too_long
    bool too_long = false;  // longer than the cap; its bytes were dropped
  };

  // Reads fd (with pread only) from start up to end; start <= end.
  LineReader(int fd, std::uint64_t start, std::uint64_t end, std::size_t max_line,
             LastLine last = LastLine::NeedsNewline);

  // The next line that a newline before end completes (or, with
  // LastLine::MayEndAtEnd, that end ends); nullopt when none is left. The
  // text stays valid until the next call. A read failure is the error
  // io_error_to_error makes of it.
  Result<std::optional<Line>> next();
  // Just after the last line returned; start before the first.
  std::uint64_t position() const { return pos_; }

 private:
  int fd_;
  std::uint64_t pos_;
  std::uint64_t end_;
  std::size_t max_line_;
  LastLine last_;
  std::string buf_;  // file bytes from buf_start_ on
  std::uint64_t buf_start_;

  // The unterminated rest before end_ as a line, once, when last_ allows it.
  std::optional<Line> rest(bool too_long);
};

// Where reading a file of size end resumes from a stored offset: the offset
// (at most end) when the byte before it is a newline, else 0.
Result<std::uint64_t> resume_offset(int fd, std::uint64_t offset, std::uint64_t end);

}  // namespace korvel
