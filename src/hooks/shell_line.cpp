#include "hooks/shell_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/utf8.hpp"

namespace korvel::hooks {
namespace {

// Groups, substitutions, "${…}" and here-document captures nest at most
// this deep; a deeper line counts as malformed.
constexpr int kMaxDepth = 64;
// Every character looked at, re-scans and re-parses included, spends one
// unit of a budget of 64 per character of the line plus this: re-parsing a
// failed "$(…)" doubles the work per level, so without a budget a short
// line could keep a hook busy for hours.
constexpr std::size_t kWorkSlack = 64 * 1024;
constexpr std::size_t kWorkPerChar = 64;
// What setting up one parse costs beside its characters: a line of many
// tiny failing substitutions must not buy thousands of parses.
constexpr std::size_t kWorkPerParse = 64;

constexpr char32_t kEnd = 0x110000;  // past the end of the characters

// The character sets the reader tests against, as bits of one ASCII table.
enum CharSet : std::uint8_t {
  kWordPlain = 1,      // letters, digits, "%+-./:=@_"
  kLexerSafe = 2,      // unquoted word characters that keep the line evaluable
  kParameterSafe = 4,  // the inside of a simple "${…}"
  kBlank = 8,          // tab, newline, space
  kWordEnd = 16,       // blanks and "&();<>|"
  kAlnum = 32,
};

constexpr std::array<std::uint8_t, 128> make_char_sets() {
  std::array<std::uint8_t, 128> t{};
  auto add = [&](std::string_view chars, std::uint8_t set) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= set;
  };
  for (int c = 0; c < 128; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      t[c] |= kAlnum | kWordPlain | kLexerSafe | kParameterSafe;
  add("%+-./:=@_", kWordPlain);
  add("_-./:=+%@,~^!*?[]#", kLexerSafe);
  add("_ .,:/+=%@~^*#![]-", kParameterSafe);
  add(" \t\n", kBlank | kWordEnd);
  add("&();<>|", kWordEnd);
  return t;
}
constexpr std::array<std::uint8_t, 128> kCharSets = make_char_sets();

bool in(char32_t c, CharSet set) { return c < 128 && (kCharSets[c] & set) != 0; }
bool is_ascii_alnum(char32_t c) { return in(c, kAlnum); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }
bool is_blank(char32_t c) { return in(c, kBlank); }
bool lexer_safe(char32_t c) { return in(c, kLexerSafe); }
bool parameter_safe(char32_t c) { return in(c, kParameterSafe); }
bool ends_word(char32_t c) { return in(c, kWordEnd); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The characters of a text by position: the bytes themselves for ASCII
// text, whose characters they are, or its code points decoded. A long ASCII
// line is read in place rather than copied at four times its size.
class Chars {
 public:
  static constexpr std::size_t npos = std::u32string_view::npos;

  Chars() = default;
  Chars(std::u32string_view wide)
      : wide_(wide.data()), size_(wide.size()) {}  // NOLINT(google-explicit-constructor)
  static Chars ascii(std::string_view bytes) {
    Chars c;
    c.narrow_ = bytes.data();
    c.size_ = bytes.size();
    return c;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char32_t operator[](std::size_t i) const {
    return wide_ ? wide_[i] : static_cast<char32_t>(static_cast<unsigned char>(narrow_[i]));
  }
  char32_t front() const { return (*this)[0]; }
  Chars substr(std::size_t pos, std::size_t count = npos) const {
    Chars c = *this;
    c.size_ = std::min(count, size_ - pos);
    if (wide_)
      c.wide_ += pos;
    else
      c.narrow_ += pos;
    return c;
  }
  void remove_prefix(std::size_t n) { *this = substr(n); }
  std::size_t find(char32_t ch, std::size_t from = 0) const {
    if (!wide_) {
      if (ch >= 0x80 || from >= size_) return npos;
      const void* at = std::memchr(narrow_ + from, static_cast<int>(ch), size_ - from);
      return at ? static_cast<std::size_t>(static_cast<const char*>(at) - narrow_) : npos;
    }
    return std::u32string_view(wide_, size_).find(ch, from);
  }
  void append_to(std::u32string& out) const {
    for (std::size_t i = 0; i < size_; ++i) out += (*this)[i];
  }
  bool operator==(std::u32string_view other) const {
    if (other.size() != size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
      if ((*this)[i] != other[i]) return false;
    return true;
  }

 private:
  const char32_t* wide_ = nullptr;
  const char* narrow_ = nullptr;
  std::size_t size_ = 0;
};

// Shared by every parse of one line, the fresh parsers of backquote bodies
// and re-parsed substitutions included. Once exceeded, every parse fails.
struct Bounds {
  std::size_t work_left = 0;
  bool exceeded = false;

  bool spend(std::size_t n = 1) {
    if (exceeded) return false;
    if (work_left < n) {
      exceeded = true;
      return false;
    }
    work_left -= n;
    return true;
  }
};

// Items gathered in chunks that stay where they are, then handed over as
// one vector of exactly their number, a chunk at a time. A growing vector
// holds up to twice its items, and three times while it moves them: on a
// line of millions of tiny commands that would be most of the reader's
// memory.
template <class T>
class Gathered {
 public:
  void push_back(T item) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::clamp<std::size_t>(size_, 4, kChunk));
    }
    chunks_.back().push_back(std::move(item));
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  T& back() { return chunks_.back().back(); }

  // Moves every item of `other` to the end, freeing its chunks as it goes.
  void append(Gathered&& other) {
    for (auto& chunk : other.chunks_) {
      for (T& item : chunk) push_back(std::move(item));
      std::vector<T>().swap(chunk);
    }
    other.chunks_.clear();
    other.size_ = 0;
  }

  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(size_);
    for (auto& chunk : chunks_) {
      for (T& item : chunk) out.push_back(std::move(item));
      std::vector<T>().swap(chunk);
    }
    chunks_.clear();
    size_ = 0;
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  std::vector<std::vector<T>> chunks_;
  std::size_t size_ = 0;
};

// The state of one parse; a nested "$(…)" parse shares it.
struct LineParser {
  Chars chars;
  std::size_t pos = 0;
  std::size_t pending_heredocs = 0;  // registered, body not yet read
  bool evaluable = true;
  Bounds* bounds = nullptr;
};

struct HereDocument {
  std::u32string delimiter;
  bool strip_tabs = false;
  bool expands = true;
};

// A word as the lexer builds it.
struct Word {
  std::string text;
  bool plain = true;
  bool bare = true;

  void push(char32_t c) {
    utf8::append(text, c);
    if (!is_word_plain_char(c)) plain = false;
  }
};

using Captures = Gathered<CommandCapture>;

class Parse {
 public:
  Parse(LineParser& p, bool nested, int depth) : p_(p), nested_(nested), depth_(depth) {}

  std::optional<ParsedLine> run();

 private:
  struct Frame {
    char32_t opener = 0;  // '(' or '{'; 0 for the top
    Gathered<Segment> segments;
    Segment command;    // the current command's pieces
    Captures captures;  // and its substitutions

    ListOp pending = ListOp::None;
    bool embedded = false;
    bool arithmetic = false;
    bool group_just_closed = false;
    bool in_double_bracket = false;

    bool has_pieces() const {
      return !command.words().empty() || command.has_trailing_comment || command.has_redirection ||
             !captures.empty() || !command.embedded_groups().empty();
    }
  };

  std::size_t size() const { return p_.chars.size(); }
  char32_t peek(std::size_t k = 0) const { return p_.pos + k < size() ? p_.chars[p_.pos + k] : kEnd; }
  bool spend(std::size_t n = 1) { return p_.bounds->spend(n); }
  bool exceeded() const { return p_.bounds->exceeded; }
  void not_evaluable() { p_.evaluable = false; }
  // The depth of whatever opens inside the innermost frame.
  int inner_depth() const { return depth_ + static_cast<int>(frames_.size()); }
  bool too_deep(int depth) {
    if (depth <= kMaxDepth) return false;
    p_.bounds->exceeded = true;
    return true;
  }

  bool finish_command(Frame& f);
  bool newline();
  bool list_operator();
  bool open_group(char32_t opener);
  void close_group(Frame child);
  bool read_command_word();
  bool read_redirection();
  bool read_heredoc_body(const HereDocument& doc);
  void scan_heredoc_body(Chars body);

  bool lex_word(Word& w, Captures& caps, bool after_group);
  bool lex_double_quoted(Word& w, Captures& caps, bool after_group);
  bool lex_dollar(Word& w, Captures& caps, bool after_group, bool in_quotes);
  bool lex_command_substitution(Captures& caps, bool after_group);
  bool lex_braced_parameter(Captures& caps, int depth);
  bool skip_braced_nested_form(Captures& caps, int depth, bool in_quotes);
  bool lex_backquote(Word& w, Captures& caps, bool after_group, bool in_quotes);

  LineParser& p_;
  bool nested_;
  int depth_;
  std::vector<Frame> frames_;
  std::vector<HereDocument> heredocs_;  // registered since the last newline
  Gathered<ParsedLine> heredoc_captures_;
};

// Where a balanced "(…)" pre-scan from `from` (one parenthesis already
// open) ends: just past the matching ")", or nothing when it is unbalanced.
std::optional<std::size_t> prescan_parentheses(Chars chars, std::size_t from, Bounds& bounds) {
  if (bounds.exceeded) return std::nullopt;
  // Charged in one go: this scan runs once per substitution over the rest
  // of the line, so it is the hottest loop on a deeply nested line.
  const std::size_t stop = std::min(chars.size(), from + bounds.work_left);
  int open = 1;
  bool dq = false, sq = false;
  std::size_t i = from;
  for (; i < stop; ++i) {
    const char32_t c = chars[i];
    if (c == '\\' && !sq) {
      ++i;
    } else if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if (!dq && !sq) {
      if (c == '(') ++open;
      if (c == ')' && --open == 0) {
        bounds.spend(i + 1 - from);
        return i + 1;
      }
    }
  }
  bounds.spend(std::min(i, chars.size()) - from + (stop < chars.size() ? 1 : 0));
  return std::nullopt;
}

// True when the pre-scan from `from` is balanced and ends exactly at `end`.
// Scanning only up to `end` gives the same answer as a whole pre-scan.
bool prescan_closes_at(Chars chars, std::size_t from, std::size_t end, Bounds& bounds) {
  return prescan_parentheses(chars.substr(0, end), from, bounds) == end;
}

// A parse of separate text with a fresh state: a backquote body, a
// re-parsed substitution or a here-document capture.
LineReading parse_fresh(Chars text, bool nested, int depth, Bounds& bounds, std::size_t* stop = nullptr) {
  LineParser fresh{text, 0, 0, true, &bounds};
  LineReading r;
  r.tree = Parse(fresh, nested, depth).run();
  r.evaluable = fresh.evaluable;
  if (stop) *stop = fresh.pos;
  return r;
}

// The body of a backquote substitution from just past its opening
// backquote, with the escapes that a backquote body resolves; `pos` ends
// past the closing backquote. None when it is not closed.
std::optional<std::u32string> collect_backquote_body(Chars chars, std::size_t& pos, bool in_quotes,
                                                     Bounds& bounds) {
  std::u32string body;
  while (pos < chars.size()) {
    if (!bounds.spend()) return std::nullopt;
    char32_t c = chars[pos];
    if (c == '`') {
      ++pos;
      return body;
    }
    if (c == '\\' && pos + 1 < chars.size()) {
      char32_t next = chars[pos + 1];
      if (next == '$' || next == '`' || next == '\\' || (in_quotes && next == '"')) {
        body += next;
        pos += 2;
        continue;
      }
    }
    body += c;
    ++pos;
  }
  return std::nullopt;
}

std::optional<ParsedLine> Parse::run() {
  if (too_deep(depth_) || !spend(kWorkPerParse)) return std::nullopt;
  frames_.emplace_back();
  while (p_.pos < size()) {
    if (!spend()) return std::nullopt;
    Frame& f = frames_.back();
    const char32_t c = peek();
    if (f.in_double_bracket && one_of(c, U"\n&();<>|")) not_evaluable();
    if (c == ' ' || c == '\t') {
      ++p_.pos;
    } else if (c == '\n') {
      if (!newline()) return std::nullopt;
    } else if (c == '#') {
      char32_t before = p_.pos == 0 ? kEnd : p_.chars[p_.pos - 1];
      if (p_.pos == 0 || is_blank(before) || one_of(before, U"&(;|")) {
        if (!f.command.command_words().empty()) f.command.has_trailing_comment = true;
        while (p_.pos < size() && peek() != '\n') ++p_.pos;
      } else {
        not_evaluable();
        if (!read_command_word()) return std::nullopt;
      }
    } else if (c == '&' && peek(1) == '>') {  // NOLINT(bugprone-branch-clone): before '&' alone
      if (!read_redirection()) return std::nullopt;
    } else if (c == ';' || c == '|' || c == '&') {
      if (!list_operator()) return std::nullopt;
    } else if (c == '(') {
      if (!open_group('(')) return std::nullopt;
    } else if (c == ')') {
      finish_command(f);
      if (frames_.size() == 1) {
        if (!nested_) return std::nullopt;
        ++p_.pos;
        return ParsedLine{frames_.back().segments.take(), heredoc_captures_.take()};
      }
      Frame child = std::move(frames_.back());
      frames_.pop_back();
      if (child.opener != '(') return std::nullopt;
      close_group(std::move(child));
      ++p_.pos;
    } else if (c == '<' || c == '>') {
      if (!read_redirection()) return std::nullopt;
    } else if (c == '\\' && peek(1) == '\n') {
      if (p_.pos != 0 && !is_blank(p_.chars[p_.pos - 1])) not_evaluable();
      p_.pos += 2;
    } else if (c == '{' && peek(1) != kEnd && !is_blank(peek(1))) {
      not_evaluable();
      if (!read_command_word()) return std::nullopt;
    } else if (c == '{') {
      if (!open_group('{')) return std::nullopt;
    } else if (c == '}') {
      if (f.has_pieces()) not_evaluable();
      finish_command(f);
      if (frames_.size() == 1) return std::nullopt;
      Frame child = std::move(frames_.back());
      frames_.pop_back();
      if (child.opener != '{') return std::nullopt;
      close_group(std::move(child));
      ++p_.pos;
    } else {
      if (!read_command_word()) return std::nullopt;
    }
  }
  if (nested_ || frames_.size() > 1 || p_.pending_heredocs > 0 || !heredocs_.empty()) return std::nullopt;
  finish_command(frames_.back());
  return ParsedLine{frames_.back().segments.take(), heredoc_captures_.take()};
}

bool Parse::finish_command(Frame& f) {
  if (!f.has_pieces()) return false;
  f.command.operator_before = f.pending;
  if (!f.captures.empty()) f.command.command_captures() = f.captures.take();
  f.segments.push_back(std::move(f.command));
  f.command = Segment{};
  f.pending = ListOp::None;
  return true;
}

bool Parse::newline() {
  Frame& f = frames_.back();
  bool finished = finish_command(f);
  bool continues = f.pending == ListOp::Pipe || f.pending == ListOp::And || f.pending == ListOp::Or;
  if (finished || !continues) f.pending = ListOp::Newline;
  f.group_just_closed = false;
  ++p_.pos;
  // Bodies of here-documents that an enclosing parse registered cannot be
  // read from in here.
  if (p_.pending_heredocs != heredocs_.size()) return false;
  for (const HereDocument& doc : heredocs_) {
    if (!read_heredoc_body(doc)) return false;
    --p_.pending_heredocs;
  }
  heredocs_.clear();
  return true;
}

bool Parse::list_operator() {
  Frame& f = frames_.back();
  if (!finish_command(f) && (f.segments.empty() || f.pending != ListOp::None)) return false;
  const char32_t c = peek(), next = peek(1);
  ListOp op = ListOp::Semicolon;
  std::size_t length = 1;
  if (c == '&') {
    op = next == '&' ? ListOp::And : ListOp::Background;
    if (next == '&' || next == '!' || next == '|') length = 2;
    if (next == '!' || next == '|') not_evaluable();
  } else if (c == '|') {
    op = next == '|' ? ListOp::Or : ListOp::Pipe;
    if (next == '|' || next == '&') length = 2;
  }
  if (op == ListOp::Background && !f.segments.empty()) f.segments.back().backgrounded = true;
  f.pending = op;
  f.group_just_closed = false;
  p_.pos += length;
  return true;
}

bool Parse::open_group(char32_t opener) {
  const Frame& f = frames_.back();
  Frame child;
  child.opener = opener;
  child.arithmetic = f.arithmetic || (opener == '(' && peek(1) == '(');
  child.embedded = f.has_pieces() || (opener == '(' && child.arithmetic);
  if (child.embedded) not_evaluable();
  if (too_deep(inner_depth())) return false;
  frames_.push_back(std::move(child));
  ++p_.pos;
  return true;
}

void Parse::close_group(Frame child) {
  Frame& parent = frames_.back();
  if (child.embedded) {
    parent.command.command_embedded_groups().push_back(child.segments.take());
    return;
  }
  if (child.segments.empty()) not_evaluable();
  Segment g(child.segments.take());
  g.operator_before = parent.pending;
  parent.segments.push_back(std::move(g));
  parent.pending = ListOp::None;
  parent.group_just_closed = true;
}

bool Parse::read_command_word() {
  Frame& f = frames_.back();
  const std::size_t start = p_.pos;
  Word w;
  Captures caps;
  if (!lex_word(w, caps, !f.command.embedded_groups().empty())) return false;
  if (p_.pos == start) {
    ++p_.pos;
    return true;
  }
  if (p_.chars[start] == '=' && w.text.size() > 1 && !f.in_double_bracket) {
    not_evaluable();
    w.plain = false;
  }
  if (f.group_just_closed) {
    bool descriptor = w.bare && all_digits(w.text) && (peek() == '<' || peek() == '>');
    if (!descriptor) not_evaluable();
  }
  if (w.bare) {
    if (f.command.command_words().empty()) {
      if (w.text == "[[") f.in_double_bracket = true;
      for (std::string_view k : {"case", "repeat", "coproc", "select", "foreach", "function"})
        if (w.text == k) not_evaluable();
    } else if (w.text == "]]") {
      f.in_double_bracket = false;
    }
  }
  f.captures.append(std::move(caps));
  f.command.command_words().push_back(ShellWord{std::move(w.text), w.plain, w.bare});
  return true;
}

bool Parse::read_redirection() {
  Frame& f = frames_.back();
  const char32_t c = peek();
  if (f.arithmetic && (c == '<' || c == '>')) {
    ++p_.pos;  // a comparison
    return true;
  }
  f.command.has_redirection = true;
  if (c == '&') {
    ++p_.pos;
  } else if (p_.pos > 0 && is_digit(p_.chars[p_.pos - 1]) && !f.command.command_words().empty() &&
             f.command.command_words().back().bare && all_digits(f.command.command_words().back().text)) {
    if (f.command.command_words().back().text.size() >= 2) not_evaluable();
    f.command.command_words().pop_back();  // the descriptor number
  }
  const std::size_t op_start = p_.pos;
  while (peek() == '<' || peek() == '>') ++p_.pos;
  const Chars op = p_.chars.substr(op_start, p_.pos - op_start);
  if (op.size() != 1 && !(op == U">>") && !(op == U"<<") && !(op == U"<>") && !(op == U"<<<"))
    not_evaluable();
  const bool heredoc = op == U"<<";
  bool strip_tabs = false;
  if (heredoc) {
    if (peek() == '-') {
      strip_tabs = true;
      ++p_.pos;
    }
  } else if (op != U"<<<" && (peek() == '|' || peek() == '&')) {
    ++p_.pos;
  } else if (peek() == '!') {
    not_evaluable();
    ++p_.pos;
  }
  while (peek() == ' ' || peek() == '\t') ++p_.pos;

  if (!heredoc) {
    const std::size_t start = p_.pos;
    Word target;
    Captures caps;
    if (!lex_word(target, caps, !f.command.embedded_groups().empty())) return false;
    if (p_.pos == start) not_evaluable();
    frames_.back().captures.append(std::move(caps));
    return true;
  }

  HereDocument doc;
  doc.strip_tabs = strip_tabs;
  char32_t quote = 0;
  if (peek() == '"' || peek() == '\'') {
    quote = peek();
    doc.expands = false;
    ++p_.pos;
  } else if (peek() == '\\') {
    doc.expands = false;
    ++p_.pos;
  }
  const std::size_t d_start = p_.pos;
  while (is_ascii_alnum(peek()) || peek() == '_') ++p_.pos;
  p_.chars.substr(d_start, p_.pos - d_start).append_to(doc.delimiter);
  if (quote) {
    if (peek() != quote) return false;
    ++p_.pos;
  }
  if (doc.delimiter.empty()) return false;
  if (peek() != kEnd && !ends_word(peek())) return false;
  heredocs_.push_back(std::move(doc));
  ++p_.pending_heredocs;
  return true;
}

bool Parse::read_heredoc_body(const HereDocument& doc) {
  const std::size_t body_start = p_.pos;
  std::u32string logical;
  std::size_t logical_start = p_.pos;
  bool joined = false;
  while (p_.pos < size()) {
    std::size_t eol = p_.chars.find(U'\n', p_.pos);
    if (eol == Chars::npos) eol = size();
    if (!spend(eol - p_.pos + 1)) return false;
    Chars line = p_.chars.substr(p_.pos, eol - p_.pos);
    const std::size_t next = eol < size() ? eol + 1 : size();
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (doc.expands && backslashes % 2 == 1 && eol < size()) {
      line.substr(0, line.size() - 1).append_to(logical);
      joined = true;
      p_.pos = next;
      continue;
    }
    Chars compared = line;
    if (joined) {
      line.append_to(logical);
      compared = std::u32string_view(logical);
    }
    if (doc.strip_tabs)
      while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
    if (compared == doc.delimiter) {
      p_.pos = next;
      if (doc.expands && !joined) scan_heredoc_body(p_.chars.substr(body_start, logical_start - body_start));
      return true;
    }
    logical.clear();
    joined = false;
    p_.pos = next;
    logical_start = next;
  }
  return false;
}

void Parse::scan_heredoc_body(Chars body) {
  Bounds& bounds = *p_.bounds;
  const int depth = inner_depth();
  auto at = [&](std::size_t i) { return i < body.size() ? body[i] : kEnd; };
  std::size_t i = 0;
  while (i < body.size()) {
    if (!spend()) return;
    const char32_t c = body[i];
    if (c == '\\') {  // NOLINT(bugprone-branch-clone): the order of the cases matters
      i += 2;
    } else if (c == '`') {
      std::size_t after = i + 1;
      auto inner = collect_backquote_body(body, after, false, bounds);
      if (!inner) {
        not_evaluable();
        ++i;
        continue;
      }
      LineReading r = parse_fresh(std::u32string_view(*inner), false, depth, bounds);
      if (!r.tree || !r.evaluable) not_evaluable();
      if (r.tree) heredoc_captures_.push_back(std::move(*r.tree));
      i = after;
    } else if (c == '$' && at(i + 1) == '$') {
      i += 2;
    } else if (c == '$' && at(i + 1) == '(' && at(i + 2) != '(') {
      Chars rest = body.substr(i + 2);
      std::size_t stop = 0;
      LineReading r = parse_fresh(rest, true, depth, bounds, &stop);
      if (!r.tree) {
        not_evaluable();
        i += 2;
        continue;
      }
      if (!r.evaluable || !prescan_closes_at(rest, 0, stop, bounds)) not_evaluable();
      heredoc_captures_.push_back(std::move(*r.tree));
      i += 2 + stop;
    } else if (c == '$' && (at(i + 1) == '(' || at(i + 1) == '[')) {
      not_evaluable();
      i += 2;
    } else if (c == '$' && at(i + 1) == '{') {
      std::size_t j = i + 2;
      while (j < body.size() && parameter_safe(body[j])) ++j;
      if (j > i + 2 && at(j) == '}') {
        i = j + 1;
      } else {
        not_evaluable();
        i += 2;
      }
    } else {
      ++i;
    }
  }
}

bool Parse::lex_word(Word& w, Captures& caps, bool after_group) {
  const std::size_t start = p_.pos;
  while (p_.pos < size()) {
    if (!spend()) return false;
    const char32_t c = peek();
    if (ends_word(c) || (c == '}' && p_.pos == start)) break;
    if (c == '"') {
      w.bare = false;
      if (!lex_double_quoted(w, caps, after_group)) return false;
    } else if (c == '\'') {
      w.bare = false;
      std::size_t close = p_.chars.find(U'\'', p_.pos + 1);
      if (close == Chars::npos) return false;
      Chars part = p_.chars.substr(p_.pos + 1, close - p_.pos - 1);
      if (p_.pending_heredocs > 0 && part.find(U'\n') != Chars::npos) return false;
      if (!spend(part.size())) return false;
      for (std::size_t k = 0; k < part.size(); ++k) w.push(part[k]);
      p_.pos = close + 1;
    } else if (c == '$') {
      w.bare = false;
      if (!lex_dollar(w, caps, after_group, false)) return false;
    } else if (c == '`') {
      w.bare = false;
      if (!lex_backquote(w, caps, after_group, false)) return false;
    } else if (c == '\\') {
      w.bare = false;
      const char32_t next = peek(1);
      if (next == kEnd) {
        ++p_.pos;
      } else if (next == '\n') {
        if (p_.pending_heredocs > 0) return false;
        not_evaluable();
        p_.pos += 2;
      } else {
        w.push(next);
        p_.pos += 2;
      }
    } else {
      w.push(c);
      if (c < 0x80 && !lexer_safe(c)) not_evaluable();
      ++p_.pos;
    }
  }
  if (w.text.empty()) w.plain = false;
  return true;
}

bool Parse::lex_double_quoted(Word& w, Captures& caps, bool after_group) {
  ++p_.pos;
  while (true) {
    if (p_.pos >= size() || !spend()) return false;
    const char32_t c = peek();
    if (c == '"') {
      ++p_.pos;
      return true;
    }
    if (c == '\\') {
      const char32_t next = peek(1);
      if (next == '"' || next == '$' || next == '\\' || next == '`') {
        w.push(next);
        p_.pos += 2;
      } else if (next == '\n') {
        if (p_.pending_heredocs > 0) return false;
        if (p_.pos == 0 || !is_blank(p_.chars[p_.pos - 1])) not_evaluable();
        p_.pos += 2;
      } else {
        w.push('\\');
        w.plain = false;
        ++p_.pos;
      }
    } else if (c == '$') {
      if (!lex_dollar(w, caps, after_group, true)) return false;
    } else if (c == '`') {
      if (!lex_backquote(w, caps, after_group, true)) return false;
    } else {
      if (c == '\n' && p_.pending_heredocs > 0) return false;
      w.push(c);
      ++p_.pos;
    }
  }
}

bool Parse::lex_dollar(Word& w, Captures& caps, bool after_group, bool in_quotes) {
  const char32_t next = peek(1);
  if (next == kEnd) {
    w.push('$');
    w.plain = false;
    ++p_.pos;
    return true;
  }
  if (!in_quotes && next == '\'') {
    p_.pos += 2;
    while (true) {
      if (p_.pos >= size() || !spend()) return false;
      const char32_t c = peek();
      if (c == '\'') {
        ++p_.pos;
        return true;
      }
      if (c == '\\' && peek(1) != kEnd) {
        if (peek(1) == '\n' && p_.pending_heredocs > 0) return false;
        w.push(peek(1));
        w.plain = false;
        p_.pos += 2;
        continue;
      }
      if (c == '\n' && p_.pending_heredocs > 0) return false;
      w.push(c);
      ++p_.pos;
    }
  }
  w.push('$');
  w.plain = false;
  if (next == '$') {
    p_.pos += 2;
  } else if ((next == '(' && peek(2) == '(') || next == '[') {
    not_evaluable();  // arithmetic
    ++p_.pos;
  } else if (next == '(') {
    return lex_command_substitution(caps, after_group);
  } else if (next == '{') {
    return lex_braced_parameter(caps, inner_depth());
  } else {
    ++p_.pos;
  }
  return true;
}

bool Parse::lex_command_substitution(Captures& caps, bool after_group) {
  p_.pos += 2;
  const std::size_t body_start = p_.pos;
  const std::size_t saved_pending = p_.pending_heredocs;
  auto nested = Parse(p_, true, inner_depth()).run();
  if (exceeded()) return false;
  if (nested) {
    if (!prescan_closes_at(p_.chars, body_start, p_.pos, *p_.bounds)) not_evaluable();
    caps.push_back(CommandCapture{std::move(*nested), after_group});
    return true;
  }
  const auto balanced_end = prescan_parentheses(p_.chars, body_start, *p_.bounds);
  if (!balanced_end || exceeded()) return false;
  p_.pending_heredocs = saved_pending;
  not_evaluable();
  Chars text = p_.chars.substr(body_start, *balanced_end - 1 - body_start);
  if (p_.pending_heredocs > 0 && text.find(U'\n') != Chars::npos) return false;
  LineReading again = parse_fresh(text, false, inner_depth(), *p_.bounds);
  if (exceeded()) return false;
  if (again.tree) caps.push_back(CommandCapture{std::move(*again.tree), after_group});
  p_.pos = *balanced_end;
  return true;
}

bool Parse::lex_braced_parameter(Captures& caps, int depth) {
  if (too_deep(depth)) return false;
  p_.pos += 2;
  std::size_t i = p_.pos;
  while (i < size() && parameter_safe(p_.chars[i])) ++i;
  if (i > p_.pos && i < size() && p_.chars[i] == '}') {
    if (!spend(i + 1 - p_.pos)) return false;
    p_.pos = i + 1;
    return true;
  }
  not_evaluable();
  while (true) {
    if (p_.pos >= size() || !spend()) return false;
    const char32_t c = peek();
    if (c == '\n' && p_.pending_heredocs > 0) return false;
    if (c == '"') {
      ++p_.pos;
      while (true) {
        if (p_.pos >= size() || !spend()) return false;
        const char32_t q = peek();
        if (q == '"') {
          ++p_.pos;
          break;
        }
        if (q == '\n' && p_.pending_heredocs > 0) return false;
        if (q == '\\') {
          p_.pos += 2;
        } else if (q == '$' || q == '`') {
          if (!skip_braced_nested_form(caps, depth, true)) return false;
        } else {
          ++p_.pos;
        }
      }
    } else if (c == '\'') {
      std::size_t close = p_.chars.find(U'\'', p_.pos + 1);
      if (close == Chars::npos || !spend(close - p_.pos)) return false;
      p_.pos = close + 1;
    } else if (c == '\\') {
      p_.pos += 2;
    } else if (c == '$' || c == '`') {
      if (!skip_braced_nested_form(caps, depth, false)) return false;
    } else if (c == '}') {
      ++p_.pos;
      return true;
    } else {
      ++p_.pos;
    }
  }
}

// A "$" or backquote inside a non-simple "${…}"; substitutions there are
// always captured as after a group.
bool Parse::skip_braced_nested_form(Captures& caps, int depth, bool in_quotes) {
  if (peek() == '`') {
    Word ignored;
    return lex_backquote(ignored, caps, true, in_quotes);
  }
  const char32_t next = peek(1);
  if (next == '$') {
    p_.pos += 2;
  } else if (next == '(' && peek(2) != '(') {
    return lex_command_substitution(caps, true);
  } else if (next == '{') {
    return lex_braced_parameter(caps, depth + 1);
  } else {
    ++p_.pos;
  }
  return true;
}

bool Parse::lex_backquote(Word& w, Captures& caps, bool after_group, bool in_quotes) {
  ++p_.pos;
  auto body = collect_backquote_body(p_.chars, p_.pos, in_quotes, *p_.bounds);
  if (!body) return false;
  if (p_.pending_heredocs > 0 && body->find(U'\n') != std::u32string::npos) return false;
  LineReading r = parse_fresh(std::u32string_view(*body), false, inner_depth(), *p_.bounds);
  if (exceeded()) return false;
  if (!r.tree || !r.evaluable) not_evaluable();
  if (r.tree) caps.push_back(CommandCapture{std::move(*r.tree), after_group});
  w.push('`');
  w.plain = false;
  return true;
}

}  // namespace

Segment::Segment() : words_() {}

Segment::Segment(std::vector<Segment> list) : kind_(Kind::Group), list_(std::move(list)) {}

Segment::Segment(Segment&& other) noexcept
    : operator_before(other.operator_before),
      backgrounded(other.backgrounded),
      has_trailing_comment(other.has_trailing_comment),
      has_redirection(other.has_redirection),
      kind_(other.kind_),
      captures_(std::move(other.captures_)),
      embedded_(std::move(other.embedded_)) {
  if (kind_ == Kind::Group)
    new (&list_) std::vector<Segment>(std::move(other.list_));
  else
    new (&words_) std::vector<ShellWord>(std::move(other.words_));
}

Segment& Segment::operator=(Segment&& other) noexcept {
  // Taken first: `other` may live inside this segment.
  Segment taken(std::move(other));
  this->~Segment();
  new (this) Segment(std::move(taken));
  return *this;
}

Segment::~Segment() {
  if (kind_ == Kind::Group)
    list_.~vector();
  else
    words_.~vector();
}

const std::vector<ShellWord>& Segment::words() const {
  static const std::vector<ShellWord> kNone;
  return kind_ == Kind::Command ? words_ : kNone;
}

std::vector<ShellWord>& Segment::command_words() { return words_; }

const std::vector<CommandCapture>& Segment::captures() const {
  static const std::vector<CommandCapture> kNone;
  return captures_ ? *captures_ : kNone;
}

const std::vector<std::vector<Segment>>& Segment::embedded_groups() const {
  static const std::vector<std::vector<Segment>> kNone;
  return embedded_ ? *embedded_ : kNone;
}

std::vector<CommandCapture>& Segment::command_captures() {
  if (!captures_) captures_ = std::make_unique<std::vector<CommandCapture>>();
  return *captures_;
}

std::vector<std::vector<Segment>>& Segment::command_embedded_groups() {
  if (!embedded_) embedded_ = std::make_unique<std::vector<std::vector<Segment>>>();
  return *embedded_;
}

const std::vector<Segment>& Segment::segments() const {
  static const std::vector<Segment> kNone;
  return kind_ == Kind::Group ? list_ : kNone;
}

bool is_word_plain_char(char32_t c) { return in(c, kWordPlain); }

bool is_line_safe_char(char32_t c) { return c == ' ' || is_word_plain_char(c); }

LineReading parse_shell_line(std::string_view line) {
  // An ASCII line's bytes are its characters.
  const bool ascii =
      std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::u32string decoded = ascii ? std::u32string() : utf8::decode(line);
  const Chars chars = ascii ? Chars::ascii(line) : Chars(decoded);
  Bounds bounds{kWorkPerChar * chars.size() + kWorkSlack};
  LineReading r = parse_fresh(chars, false, 0, bounds);
  if (bounds.exceeded) r.tree.reset();
  return r;
}

}  // namespace korvel::hooks
