/*
 * Tests how LineBuffer frames a byte stream into lines. Chunks are appended and take() is drained
 * after each one. It yields full lines, a final unterminated line once finish() is called, or one
 * TooLong marker for a line past the cap, whose remaining bytes are then dropped up to its line
 * feed.
 */
#include "doorway/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Feeds the chunks (then the end of input when `ends`) and describes every
// line taken: "L:text", "E:text" for the last unterminated one, "X" for one
// past the cap.
std::vector<std::string> frame(const std::vector<std::string>& chunks, bool ends, std::size_t cap = 8) {
  // With the default cap of 8, the nine-digit cases overrun it by one byte while the eight-digit
  // one fits exactly.
  LineBuffer lines(cap, 4);
  std::vector<std::string> out;
  auto drain = [&] {
    while (auto t = lines.take()) {
      switch (t->kind) {
        case LineBuffer::Kind::Line:
          out.push_back("L:" + t->text);
          break;
        case LineBuffer::Kind::LastLine:
          out.push_back("E:" + t->text);
          break;
        case LineBuffer::Kind::TooLong:
          out.push_back("X");
          break;
      }
    }
  };
  for (const auto& c : chunks) {
    lines.append(c);
    drain();
  }
  if (ends) {
    lines.finish();
    drain();
    EXPECT_TRUE(lines.done());
  }
  return out;
}

TEST(LineBuffer, FramesLinesInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V chunks;
    bool ends;
    V lines;
  } cases[] = {
      {"two in one read", {"a\nb\n"}, false, {"L:a", "L:b"}},
      {"split across reads", {"ab", "c\nd", "e\n"}, false, {"L:abc", "L:de"}},
      {"one carriage return dropped", {"a\r\r\n\r\n"}, false, {"L:a\r", "L:"}},
      {"blank lines kept for the caller", {"\n\n"}, false, {"L:", "L:"}},
      {"unterminated last line", {"a\nb\r"}, true, {"L:a", "E:b\r"}},
      {"nothing after the last line feed", {"a\n"}, true, {"L:a"}},
      {"cap reached exactly", {"12345678\n"}, false, {"L:12345678"}},
      {"past the cap in one read", {"123456789\nok\n"}, false, {"X", "L:ok"}},
      {"past the cap before its end", {"123456789", "abc", "def\nok\n"}, false, {"X", "L:ok"}},
      {"end of input while dropping", {"123456789", "abc"}, true, {"X"}},
      {"line feed right after the drop", {"123456789", "\nok\n"}, false, {"X", "L:ok"}},
  };
  // Only one carriage return before a line feed is stripped, so a\r\r\n gives a\r, and an
  // unterminated last line keeps its CR.
  for (const auto& c : cases) EXPECT_EQ(frame(c.chunks, c.ends), c.lines) << c.name;
}

TEST(LineBuffer, HoldsNoMoreThanTheCapWhileDropping) {
  LineBuffer lines(1024, 256);
  const std::string chunk(100, 'x');
  int too_long = 0;
  for (int i = 0; i < 1000; ++i) {
    lines.append(chunk);
    while (auto t = lines.take()) too_long += t->kind == LineBuffer::Kind::TooLong;
    // While dropping, the buffer holds at most the cap plus one appended chunk, and the whole
    // 100000-byte line gives a single TooLong.
    EXPECT_LE(lines.size(), 1024u + chunk.size());
  }
  EXPECT_EQ(too_long, 1);
  // This line feed ends the dropped line, so the next line comes out intact.
  lines.append("\n{}\n");
  auto next = lines.take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "{}");
}

}  // namespace
}  // namespace korvel
