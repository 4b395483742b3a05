/*
 * parse_located first rejects deep nesting with a byte scan, then runs the library's SAX parser
 * over CountingIterator, whose increments keep `read` equal to the bytes consumed. Builder turns
 * the events into a Json tree, noting under each value's JSON pointer the count at the event that
 * completed it, and stops at the first duplicate key or syntax error. After a successful parse,
 * index_ends walks the finished tree and re-keys those ends by value address for
 * LocatedJson::end_of; end_of_problem maps a strict field reader's message back to one member.
 */
#include "util/located_json.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Hands the parser one byte at a time and counts how many it has taken, so
// that each parse event can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The begin and end iterators share one counter through read, and only advancing an iterator
  // updates it.
  CountingIterator(const char* at, const char* begin, std::size_t* read)
      : at_(at), begin_(begin), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, so the parser stops when at reaches the end iterator's
  // position.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* read_;
};

// A member's name as a JSON pointer step.
std::string pointer_step(std::string_view key) {
  std::string step;
  // Escapes follow the JSON pointer rules, so a key holding "/" cannot collide with a nested path:
  // key "a/b~" becomes "a~1b~0".
  for (char c : key) step += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return step;
}

// The library's text of a syntax error, without its tags and position.
std::string syntax_message(const std::string& what) {
  // Keeps what follows the first ": " after "parse error", dropping the bracketed tag and the
  // library's own position; text without these markers is returned whole.
  const auto start = what.find("parse error");
  if (start == std::string::npos) return what;
  const auto colon = what.find(": ", start);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Builds the value from the parser's events, notes by JSON pointer where
// each value ends, and stops at the first key an object already holds.
class Builder {
 public:
  Builder(Json& root, const std::size_t& read) : root_(root), read_(read) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return scalar(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n)); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return scalar(Json(n)); }
  bool string(Json::string_t& s) { return scalar(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return scalar(Json::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    // Returning false stops the parse, so the problem records the object's pointer and the count
    // as it stands when the duplicate key is seen.
    if (f.value->contains(k)) {
      problem =
          JsonTextProblem{JsonTextProblem::Kind::Duplicate, "duplicate field `" + k + "`", f.path, read_};
      return false;
    }
    f.key = k;
    // Creates the member as null now, so place can store the value through this pointer once it
    // arrives.
    f.member = &(*f.value)[k];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t at, const std::string&, const Json::exception& e) {
    // at is the library's own byte count. The object is the innermost open object, with arrays
    // skipped.
    problem =
        JsonTextProblem{JsonTextProblem::Kind::Syntax, syntax_message(e.what()), innermost_object(), at};
    return false;
  }

  std::map<std::string, std::size_t> ends;
  std::optional<JsonTextProblem> problem;

 private:
  // value points at an open container inside root_. Its parent gets no new member or element until
  // this frame closes, so the pointer stays usable. key and member are used only when value is an
  // object.
  struct Frame {
    Json* value;
    std::string path;
    std::string key;
    Json* member = nullptr;
  };

  // Where the next value goes, with its pointer.
  std::pair<Json*, std::string> place(Json&& v) {
    // A value arriving with no container open is the root, and its pointer is "".
    if (frames_.empty()) {
      root_ = std::move(v);
      return {&root_, ""};
    }
    Frame& f = frames_.back();
    if (f.value->is_object()) {
      *f.member = std::move(v);
      return {f.member, f.path + "/" + pointer_step(f.key)};
    }
    f.value->push_back(std::move(v));
    // The third element of the array at "/tags", for example, gets "/tags/2".
    return {&f.value->back(), f.path + "/" + std::to_string(f.value->size() - 1)};
  }
  bool scalar(Json&& v) {
    // The count is taken at the event, so a number's end includes the byte after it, which the
    // parser had to read to know the number was over.
    ends[place(std::move(v)).second] = read_;
    return true;
  }
  bool open(Json&& v) {
    auto [at, path] = place(std::move(v));
    frames_.push_back(Frame{at, std::move(path), {}, nullptr});
    return true;
  }
  bool close() {
    // A container's end is the count once its closing bracket has been read.
    ends[frames_.back().path] = read_;
    frames_.pop_back();
    return true;
  }
  std::string innermost_object() const {
    for (const auto& frame : std::ranges::reverse_view(frames_))
      if (frame.value->is_object()) return frame.path;
    return "";
  }

  Json& root_;
  const std::size_t& read_;
  std::vector<Frame> frames_;
};

// Every value inside v with its end, found by the pointer it was noted under.
void index_ends(const Json& v, const std::string& path, const std::map<std::string, std::size_t>& by_path,
                std::unordered_map<const Json*, std::size_t>& out) {
  // Every value the builder placed was noted under this same pointer, so each lookup with at finds
  // an entry.
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      const std::string at = path + "/" + pointer_step(key);
      out[&member] = by_path.at(at);
      index_ends(member, at, by_path, out);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string at = path + "/" + std::to_string(i);
      out[&v[i]] = by_path.at(at);
      index_ends(v[i], at, by_path, out);
    }
  }
}

}  // namespace

TextPosition position_after(std::string_view text, std::size_t read) {
  const std::string_view before = text.substr(0, std::min(read, text.size()));
  const auto last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
          before.size() - line_start};
}

std::string at_line_column(TextPosition position) {
  return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::size_t LocatedJson::end_of(const Json& v) const {
  // The root's own Json moves with the LocatedJson, so it is matched by address here and not
  // looked up in ends_.
  if (&v == &value_) return value_end_;
  auto it = ends_.find(&v);
  return it == ends_.end() ? 0 : it->second;
}

std::size_t LocatedJson::end_of_problem(const Json& record, std::string_view problem) const {
  // Missing fields, bad lengths and a named key absent from record all fall back to the end of
  // record.
  if (auto key = mistyped_field(problem))
    if (const Json* member = json::find(record, *key)) return end_of(*member);
  return end_of(record);
}

std::expected<LocatedJson, JsonTextProblem> parse_located(std::string_view text) {
  // Checked before parsing so that the builder and index_ends never recurse deeper than the limit;
  // this problem carries no message, object or position.
  if (!json::nesting_within(text, json::kMaxNesting))
    return std::unexpected(JsonTextProblem{JsonTextProblem::Kind::TooDeep, "", "", 0});
  LocatedJson doc;
  std::size_t read = 0;
  Builder builder(doc.value_, read);
  const char* begin = text.data();
  // strict makes the parser refuse anything but white space after the value.
  Json::sax_parse(CountingIterator(begin, begin, &read), CountingIterator(begin + text.size(), begin, &read),
                  &builder, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  if (builder.problem) return std::unexpected(std::move(*builder.problem));
  // Any successful parse has noted the root under "", through either scalar or close.
  doc.value_end_ = builder.ends.at("");
  index_ends(doc.value_, "", builder.ends, doc.ends_);
  return doc;
}

}  // namespace korvel
