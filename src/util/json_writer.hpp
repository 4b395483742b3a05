// Writing JSON text straight into a string, member by member, for large
// records whose value tree would cost more to build than to print. The
// text is exactly what json::dump_pretty (indent 2) or json::dump_compact
// (indent -1) print for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class JsonWriter {
 public:
  explicit JsonWriter(int indent) : indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next member's key; the value call that follows completes it.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t n);
  // Shortest round-trip form with a fraction or exponent; NaN and
  // infinities as null.
  void number(double d);
  void boolean(bool b);
  void null();

  // Room for a text of about this many bytes, so a large one grows once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text written so far; the writer is empty afterwards.
  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // The separator and indentation before a value (not after a key).
  void before_value();
  void newline(std::size_t depth);
  void quoted(std::string_view text);

  std::string out_;
  int indent_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace korvel
