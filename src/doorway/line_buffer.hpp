// Frames the client's input into lines: bytes read go in, whole lines come
// out in order. A line longer than the cap is reported once and its bytes
// are dropped up to the next line feed, so one oversized message costs at
// most the cap in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The longest line kept whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class LineBuffer {
 public:
  enum class Kind {
    Line,      // a line, without its line feed and one carriage return before it
    LastLine,  // the unterminated rest at the end of input, unchanged
    TooLong,   // a line past the cap: reported once, its bytes dropped
  };
  struct Taken {
    Kind kind;
    std::string text;  // empty for TooLong
  };

  // `reserve_at`: once a partial line outgrows this, room for the whole cap
  // is reserved at once instead of growing by copies.
  explicit LineBuffer(std::size_t cap = kMaxLineBytes, std::size_t reserve_at = std::size_t{1} << 20);

  // Adds bytes read from the client.
  void append(std::string_view bytes);
  // Marks the end of input.
  void finish() { ended_ = true; }
  // The next line, or nullopt when more input is needed or all has ended.
  std::optional<Taken> take();
  // True once input has ended and every byte was taken.
  bool done() const { return ended_ && size() == 0; }
  // Bytes read but not taken yet.
  std::size_t size() const { return buf_.size() - start_; }
  // Those bytes: whole lines not handled yet and a partial one.
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }
  // True while the rest of an oversized line is being dropped: input that
  // arrives next is not the start of a message.
  bool dropping() const { return skipping_; }

 private:
  void release_if_empty();

  std::size_t cap_;
  std::size_t reserve_at_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte not taken
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool skipping_ = false;    // dropping an oversized line up to its line feed
  bool ended_ = false;
};

}  // namespace korvel
