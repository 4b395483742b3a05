#include "doorway/line_buffer.hpp"

#include <algorithm>

namespace korvel {
namespace {
// A buffer larger than this is given back once it is empty.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
}  // namespace

LineBuffer::LineBuffer(std::size_t cap, std::size_t reserve_at)
    : cap_(cap), reserve_at_(std::min(reserve_at, cap)) {}

void LineBuffer::append(std::string_view bytes) {
  if (skipping_) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
  if (bytes.empty()) return;
  if (start_ > 0) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  const std::size_t needed = buf_.size() + bytes.size();
  // A partial line past reserve_at may grow to the cap plus one read: take
  // that room once rather than copying a large buffer on every doubling.
  if (needed > buf_.capacity() && needed > reserve_at_) buf_.reserve(std::max(needed, cap_ + bytes.size()));
  buf_.append(bytes);
}

std::optional<LineBuffer::Taken> LineBuffer::take() {
  auto lf = buf_.find('\n', std::max(start_, scanned_));
  if (lf != std::string::npos) {
    if (lf - start_ > cap_) {
      start_ = scanned_ = lf + 1;
      release_if_empty();
      return Taken{Kind::TooLong, {}};
    }
    std::size_t end = lf;
    if (end > start_ && buf_[end - 1] == '\r') --end;
    Taken line{Kind::Line, buf_.substr(start_, end - start_)};
    start_ = scanned_ = lf + 1;
    release_if_empty();
    return line;
  }
  scanned_ = buf_.size();
  if (size() > cap_) {
    skipping_ = true;
    buf_.clear();
    start_ = scanned_ = 0;
    release_if_empty();
    return Taken{Kind::TooLong, {}};
  }
  if (ended_ && size() > 0) {
    Taken last{Kind::LastLine, buf_.substr(start_)};
    buf_.clear();
    start_ = scanned_ = 0;
    release_if_empty();
    return last;
  }
  return std::nullopt;
}

void LineBuffer::release_if_empty() {
  if (start_ != buf_.size()) return;
  buf_.clear();
  start_ = scanned_ = 0;
  if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
}

}  // namespace korvel
