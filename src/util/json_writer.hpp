// Writing JSON text straight into a string, member by member, for large
// records whose value tree would cost more to build than to print. The
// text is exactly what json::dump_pretty (indent 2) or json::dump_compact
// (indent -1) print for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace korvel {

class JsonWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit JsonWriter(int indent) : indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next member's key; the value call that follows completes it.
  void key(std::string_view name);
  // The same for a key the caller knows to be printable ASCII without '"'
  // or '\\' (a literal), written without looking at it.
  void plain_key(std::string_view name);
  void string(std::string_view text);
  // The text, or null without one.
  void string_or_null(const std::optional<std::string>& text);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  // Shortest round-trip form with a fraction or exponent; NaN and
  // infinities as null.
  void number(double d);
  void boolean(bool b);
  void null();
  // A whole value, member by member; with a sink, drained after each
  // element. Binary and discarded values, which no reader produces, are
  // written as null.
  void value(const Json& v, const Sink* sink = nullptr);

  // Room for a text of about this many bytes, so a large one grows once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text written so far; the writer is empty afterwards.
  std::string take() { return std::move(out_); }
  // Hands the text so far to sink once it passes about 64 KiB (with
  // Drain::All, whatever there is), then goes on in the same buffer.
  enum class Drain { WhenFull, All };
  void drain(const Sink& sink, Drain mode = Drain::WhenFull);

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

// Writes the value as dump_pretty (indent 2) or dump_compact (indent -1)
// prints it, handing the text to sink in pieces of about 64 KiB, so a large
// value never exists whole as text.
void write_json(const Json& value, int indent, const JsonWriter::Sink& sink);

}  // namespace korvel
