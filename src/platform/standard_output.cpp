/*
 * Presents the C library's stdout as a std::ostream. The streambuf keeps no buffer of its own:
 * single characters go to fputc, blocks to fwrite and sync to fflush, so stdout's buffer is the
 * only one.
 */
#include "platform/standard_output.hpp"

#include <cstdio>
#include <streambuf>

namespace korvel {
namespace {

// No buffer of its own: stdout's is the one buffer.
class StdoutBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    // An eof passed in is not a character to write; not_eof turns it into a success value without
    // touching stdout.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), stdout) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // fwrite's count is returned as is, so a short write shows the stream how much was taken.
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), stdout));
  }
  int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

}  // namespace

std::ostream& standard_output() {
  static StdoutBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace korvel
