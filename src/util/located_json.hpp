// One JSON value read strictly, knowing where each of its values ends in the
// text, for the readers of the program's own records that name the line and
// column of a problem: a syntax error, a key given twice in an object, or a
// field problem found after parsing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.hpp"

namespace korvel {

// A place in a text: lines count from 1, the column is the bytes before the
// place on its line.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The place just after the first `read` bytes of text (at most all of it).
TextPosition position_after(std::string_view text, std::size_t read);
// " at line L column C".
std::string at_line_column(TextPosition position);

// Why a text is not one located value.
struct JsonTextProblem {
  enum class Kind { TooDeep, Duplicate, Syntax };
  Kind kind = Kind::Syntax;
  // "duplicate field `<key>`", or the parser's text without its tags and
  // its own position; empty when too deep.
  std::string message;
  // The innermost object open when it was found, as a JSON pointer ("" the
  // root, "/image/source" a nested member).
  std::string object;
  // Bytes read when it was found: a duplicate's through the key's closing
  // quote, a syntax error's as the parser counts them.
  std::size_t read = 0;
};

// A parsed value with the end of each value inside it. Values are known by
// address, so it is never copied; moving it keeps them.
class LocatedJson {
 public:
  LocatedJson() = default;
  LocatedJson(LocatedJson&&) = default;
  LocatedJson& operator=(LocatedJson&&) = delete;
  LocatedJson(const LocatedJson&) = delete;
  LocatedJson& operator=(const LocatedJson&) = delete;

  const Json& value() const { return value_; }
  // Bytes read when v (the value or one inside it) was complete; a number
  // counts the byte that ended it. 0 for a value from elsewhere.
  std::size_t end_of(const Json& v) const;
  // Where a strict field reader's problem with record lies: the end of the
  // member "invalid type for field `<key>`" names, else of record.
  std::size_t end_of_problem(const Json& record, std::string_view problem) const;

 private:
  friend std::expected<LocatedJson, JsonTextProblem> parse_located(std::string_view text);

  Json value_;
  std::size_t value_end_ = 0;  // the top value's own address moves with it
  std::unordered_map<const Json*, std::size_t> ends_;
};

// One value with only white space around it, no key twice in an object and
// nesting within json::kMaxNesting; the first problem otherwise. Integers
// stay integers, as json::parse keeps them.
std::expected<LocatedJson, JsonTextProblem> parse_located(std::string_view text);

}  // namespace korvel
