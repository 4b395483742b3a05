#include "facts/transcript_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvel {
namespace {

constexpr std::size_t kProbes = static_cast<std::size_t>(Probe::Count);

constexpr std::array<std::string_view, kProbes> kPatterns{
    R"("timestamp":")",
    R"("type":"custom-title")",
    R"("cwd":")",
    R"("version":")",
    R"("type":"system")",
    R"("subtype":"compact_boundary")",
    R"("type":"user")",
    R"("tool_result")",
    R"("isMeta":true)",
    R"("isMeta": true)",
    R"("isCompactSummary":true)",
    R"("isCompactSummary": true)",
    R"("type":"assistant")",
    R"("model":")",
    R"("tool_use")",
    R"("type":"text")",
    R"("event_msg")",
    R"("user_message")",
    R"("agent_message")",
    R"("response_item")",
    R"("function_call")",
    R"("custom_tool_call")",
    R"("session_meta")",
    R"("cli_version":")",
    R"("type":"compacted")",
    R"("type":"turn_context")",
};

static_assert(kProbes <= 32);

// For each byte, the probes that have it at `offset` (the probes shorter
// than that take any byte there).
constexpr std::array<std::uint32_t, 256> probes_with_byte_at(std::size_t offset) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < kProbes; ++i) {
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (offset >= kPatterns[i].size()) {
      for (auto& entry : table) entry |= bit;
    } else {
      table[static_cast<unsigned char>(kPatterns[i][offset])] |= bit;
    }
  }
  return table;
}

// Three bytes of a quote's neighbourhood leave at most one or two probes
// to compare whole: most quotes open keys and values no probe starts
// with, and the eight-byte "type":" probes differ at their ninth byte.
constexpr std::size_t kFarOffset = 8;
constexpr std::array<std::uint32_t, 256> kBySecondByte = probes_with_byte_at(1);
constexpr std::array<std::uint32_t, 256> kByThirdByte = probes_with_byte_at(2);
constexpr std::array<std::uint32_t, 256> kByFarByte = probes_with_byte_at(kFarOffset);

#if !defined(__SSE2__)
// The bytes of an eight-byte word that are '"', as the top bit of each. The
// sum never carries from one byte into the next, so each bit is exact.
std::uint64_t quote_bytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = word ^ 0x2222222222222222ULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}
#endif

}  // namespace

std::size_t find_bytes(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  // memmem must not see an empty view's null data.
  if (hay.size() < needle.size()) return std::string_view::npos;
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

namespace {

constexpr std::string_view kProductWord = "korvel";

bool product_word_at(const char* data) {
  for (std::size_t j = 0; j < kProductWord.size(); ++j)
    if ((data[j] | 0x20) != kProductWord[j]) return false;
  return true;
}

#if defined(__x86_64__)
bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Whether the word starts at one of data[i, last] in blocks of 32, each 'k'
// followed by an 'o' (either case) compared whole; `i` is left where the
// blocks stopped.
__attribute__((target("avx2"))) bool word_starts_avx2(const char* data, std::size_t& i, std::size_t last) {
  const __m256i lower = _mm256_set1_epi8(0x20);
  const __m256i k = _mm256_set1_epi8('k'), o = _mm256_set1_epi8('o');
  for (; i + 32 <= last; i += 32) {
    const __m256i here =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), lower);
    const __m256i next =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1)), lower);
    for (auto starts = static_cast<unsigned>(
             _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, k), _mm256_cmpeq_epi8(next, o))));
         starts; starts &= starts - 1)
      if (product_word_at(data + i + static_cast<std::size_t>(__builtin_ctz(starts)))) return true;
  }
  return false;
}
#endif

}  // namespace

bool mentions_korvel(std::string_view text) {
  if (text.size() < kProductWord.size()) return false;
  const char* data = text.data();
  const std::size_t last = text.size() - kProductWord.size();  // last possible start
  std::size_t i = 0;
#if defined(__x86_64__)
  if (has_avx2() && word_starts_avx2(data, i, last)) return true;
#endif
#if defined(__SSE2__)
  // Only a 'k' followed by an 'o', either case, is compared whole.
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i k = _mm_set1_epi8('k'), o = _mm_set1_epi8('o');
  for (; i + 16 <= last; i += 16) {
    const __m128i here = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), lower);
    const __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1)), lower);
    for (auto starts = static_cast<unsigned>(
             _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, k), _mm_cmpeq_epi8(next, o))));
         starts; starts &= starts - 1)
      if (product_word_at(data + i + static_cast<std::size_t>(__builtin_ctz(starts)))) return true;
  }
#endif
  for (; i <= last; ++i)
    if (product_word_at(data + i)) return true;
  return false;
}

namespace {

constexpr std::size_t kLongestPattern =
    std::max_element(kPatterns.begin(), kPatterns.end(), [](auto x, auto y) { return x.size() < y.size(); })
        -> size();

// Visits quotes for the probes still missing, recording first occurrences.
// `n` is how many bytes may be read from `data`: a visit near a line's end
// may look past it, which changes nothing, as no pattern holds a line feed.
struct QuoteVisitor {
  const char* data;
  std::size_t n;
  std::uint32_t missing;
  std::size_t* first;
  std::size_t base = 0;  // the offset in the line of data[0]

  void visit(std::size_t i) {
    std::uint32_t candidates = kBySecondByte[static_cast<unsigned char>(data[i + 1])] & missing;
    if (!candidates) return;
    if (i + 2 < n) candidates &= kByThirdByte[static_cast<unsigned char>(data[i + 2])];
    if (i + kFarOffset < n) candidates &= kByFarByte[static_cast<unsigned char>(data[i + kFarOffset])];
    while (candidates) {
      const int bit = __builtin_ctz(candidates);
      candidates &= candidates - 1;
      const std::string_view pat = kPatterns[bit];
      if (pat.size() <= n - i && std::memcmp(data + i, pat.data(), pat.size()) == 0) {
        first[bit] = base + i;
        missing &= ~(std::uint32_t{1} << bit);
      }
    }
  }
};

#if defined(__SSE2__)
// The second bytes of a set of patterns, when there are at most four
// (repeated to fill the slots); with more, every quote passes.
struct SecondBytes {
  std::array<char, 4> bytes{};
  bool narrow = true;

  explicit SecondBytes(std::uint32_t probes) {
    std::size_t distinct = 0;
    for (std::uint32_t rest = probes; rest && narrow; rest &= rest - 1) {
      const char c = kPatterns[static_cast<std::size_t>(__builtin_ctz(rest))][1];
      const auto seen = bytes.begin() + static_cast<std::ptrdiff_t>(distinct);
      if (std::find(bytes.begin(), seen, c) != seen) continue;
      if (distinct == bytes.size())
        narrow = false;
      else
        bytes[distinct++] = c;
    }
    for (std::size_t k = std::max<std::size_t>(distinct, 1); k < bytes.size(); ++k) bytes[k] = bytes[0];
  }
};

// Lines of one transcript mostly ask for the same set.
const SecondBytes& second_bytes(std::uint32_t probes) {
  thread_local std::uint32_t cached = 0;
  thread_local SecondBytes bytes(0);
  if (probes != cached) {
    bytes = SecondBytes(probes);
    cached = probes;
  }
  return bytes;
}

// The bytes of a block that are a probe's opening quote, by the byte after
// each; and its line feeds.
struct Block16 {
  __m128i s0, s1, s2, s3, any;
  explicit Block16(const SecondBytes& second)
      : s0(_mm_set1_epi8(second.bytes[0])),
        s1(_mm_set1_epi8(second.bytes[1])),
        s2(_mm_set1_epi8(second.bytes[2])),
        s3(_mm_set1_epi8(second.bytes[3])),
        any(second.narrow ? _mm_setzero_si128() : _mm_set1_epi8(-1)) {}
  static constexpr std::size_t kSize = 16;
  unsigned quotes(const char* at) const {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i follows = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, s0), _mm_cmpeq_epi8(next, s1)),
                                         _mm_or_si128(_mm_cmpeq_epi8(next, s2), _mm_cmpeq_epi8(next, s3)));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_or_si128(follows, any))));
  }
  static unsigned line_feeds(const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
  }
};

// Visits blocks of Block's size from data[i] while they end by `end`. See
// visit_blocks.
template <bool kToLineEnd, class Block>
inline __attribute__((always_inline)) std::size_t visit_blocks_of(QuoteVisitor& v, std::size_t& i,
                                                                  std::size_t end) {
  const Block blocks(second_bytes(v.missing));
  for (; v.missing && i + Block::kSize <= end; i += Block::kSize) {
    auto quotes = blocks.quotes(v.data + i);
    if constexpr (kToLineEnd) {
      if (const auto ends = Block::line_feeds(v.data + i)) {
        const auto at = static_cast<unsigned>(__builtin_ctz(ends));
        for (quotes &= (1u << at) - 1; quotes && v.missing; quotes &= quotes - 1)
          v.visit(i + static_cast<std::size_t>(__builtin_ctz(quotes)));
        return i + at;
      }
    }
    for (; quotes && v.missing; quotes &= quotes - 1)
      v.visit(i + static_cast<std::size_t>(__builtin_ctz(quotes)));
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Twice the block where the processor has it, which halves the pass's work.
struct Block32 {
  __m256i s0, s1, s2, s3, any;
  __attribute__((target("avx2"))) explicit Block32(const SecondBytes& second)
      : s0(_mm256_set1_epi8(second.bytes[0])),
        s1(_mm256_set1_epi8(second.bytes[1])),
        s2(_mm256_set1_epi8(second.bytes[2])),
        s3(_mm256_set1_epi8(second.bytes[3])),
        any(second.narrow ? _mm256_setzero_si256() : _mm256_set1_epi8(-1)) {}
  static constexpr std::size_t kSize = 32;
  __attribute__((target("avx2"))) unsigned quotes(const char* at) const {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    const __m256i follows =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(next, s0), _mm256_cmpeq_epi8(next, s1)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(next, s2), _mm256_cmpeq_epi8(next, s3)));
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')), _mm256_or_si256(follows, any))));
  }
  __attribute__((target("avx2"))) static unsigned line_feeds(const char* at) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\n'))));
  }
};

template <bool kToLineEnd>
__attribute__((target("avx2"))) std::size_t visit_blocks_avx2(QuoteVisitor& v, std::size_t& i,
                                                              std::size_t end) {
  return visit_blocks_of<kToLineEnd, Block32>(v, i, end);
}

#endif
#endif

// Visits data[i, end) a block of bytes at a time, in order, the quotes of a
// block followed by a second byte of a missing pattern only (most quotes
// close a string or open a key no probe starts with). Stops at the first
// line feed when kToLineEnd, returning its offset, or once every probe is
// found; otherwise returns npos with `i` where it stopped. A block is read
// up to one byte past its end, so `end` lies below the readable bytes.
template <bool kToLineEnd>
std::size_t visit_blocks(QuoteVisitor& v, std::size_t& i, std::size_t end) {
#if defined(__SSE2__)
#if defined(__x86_64__)
  if (has_avx2())
    if (const std::size_t at = visit_blocks_avx2<kToLineEnd>(v, i, end); at != std::string_view::npos)
      return at;
#endif
  return visit_blocks_of<kToLineEnd, Block16>(v, i, end);
#else
  if constexpr (!kToLineEnd && std::endian::native == std::endian::little) {
    for (; v.missing && i + 8 <= end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, v.data + i, 8);
      for (std::uint64_t quotes = quote_bytes(word); quotes && v.missing; quotes &= quotes - 1)
        v.visit(i + static_cast<std::size_t>(__builtin_ctzll(quotes)) / 8);
    }
  }
  return std::string_view::npos;
#endif
}

// Visits the quotes of data[i, end) one byte at a time.
void visit_bytes(QuoteVisitor& v, std::size_t i, std::size_t end) {
  for (; v.missing && i < end; ++i)
    if (v.data[i] == '"') v.visit(i);
}

// Offset of the first line feed in data[from, n), or npos.
std::size_t line_feed(const char* data, std::size_t from, std::size_t n) {
  const void* at = from < n ? std::memchr(data + from, '\n', n - from) : nullptr;
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : std::string_view::npos;
}

void clear(std::size_t* first, std::uint32_t probes) {
  for (; probes; probes &= probes - 1)
    first[static_cast<std::size_t>(__builtin_ctz(probes))] = std::string_view::npos;
}

}  // namespace

LinePass::LinePass(ProbeSet indexed) : indexed_(indexed & kEveryProbe), missing_(indexed_) {
  clear(first_.data(), indexed_);
}

// A quote is visited once every byte a pattern there could span has
// arrived, or the line's end has; the last few bytes of a line without its
// end yet wait for the next call.
std::size_t LinePass::resume(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  const std::size_t whole = n > kLongestPattern ? n - kLongestPattern : 0;  // patterns from here fit
  QuoteVisitor v{data, n, missing_, first_.data(), dropped_};
  std::size_t i = pos_ - dropped_;
  std::size_t end = visit_blocks<true>(v, i, whole);
  if (end == std::string_view::npos) {
    end = line_feed(data, i, n);
    if (end != std::string_view::npos) {
      visit_bytes(v, i, end);
    } else if (!v.missing) {
      i = n;
    } else if (i < whole) {
      visit_bytes(v, i, whole);
      i = whole;
    }
  }
  missing_ = v.missing;
  pos_ = dropped_ + i;
  if (end == std::string_view::npos || word_searched_ > 0) {
    const std::size_t from = word_resumes() - dropped_;
    const std::size_t to = end == std::string_view::npos ? n : end;
    word_ = word_ || mentions_korvel(bytes.substr(from, to - from));
    word_searched_ = std::max<std::size_t>(dropped_ + to, 1);
  }
  return end == std::string_view::npos ? end : dropped_ + end;
}

// A word the last search's end cut off starts in its last five bytes.
std::size_t LinePass::word_resumes() const { return word_searched_ > 5 ? word_searched_ - 5 : 0; }

std::size_t LinePass::droppable() const { return std::min(pos_, word_resumes()) - dropped_; }

TranscriptLine LinePass::line(std::string_view bytes) const {
  return TranscriptLine(bytes, indexed_, first_,
                        word_searched_ > 0 ? std::optional<bool>(word_) : std::nullopt);
}

TranscriptLine LinePass::line_in_file(int fd, std::uint64_t offset, std::size_t size) const {
  TranscriptLine line = TranscriptLine::in_file(fd, offset, size);
  line.indexed_ = line.known_ = indexed_;
  line.first_ = first_;
  if (word_searched_ > 0) line.product_word_ = word_;
  return line;
}

std::optional<TranscriptLine> TranscriptLine::first_line(std::string_view bytes, ProbeSet indexed) {
  LinePass pass(indexed);
  const std::size_t end = pass.resume(bytes);
  if (end == std::string_view::npos) return std::nullopt;
  return pass.line(bytes.substr(0, end));
}

struct TranscriptLine::InFile {
  int fd;
  std::uint64_t offset;
  std::size_t size;
  std::optional<std::string> bytes;           // once read whole
  std::array<std::string, kProbes> values{};  // value_after's texts, read alone
};

namespace {

// Up to `size` bytes at `offset` of `fd`; fewer where the file ends first
// or a read fails.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

TranscriptLine TranscriptLine::in_file(int fd, std::uint64_t offset, std::size_t size) {
  TranscriptLine line({}, kEveryProbe);
  line.in_file_ = std::make_shared<InFile>(InFile{fd, offset, size, std::nullopt, {}});
  return line;
}

std::string_view TranscriptLine::bytes() const {
  if (!in_file_) return bytes_;
  if (!in_file_->bytes) in_file_->bytes = read_at(in_file_->fd, in_file_->offset, in_file_->size);
  return *in_file_->bytes;
}

std::size_t TranscriptLine::size() const { return in_file_ ? in_file_->size : bytes_.size(); }

void TranscriptLine::index(ProbeSet wanted) const {
  wanted &= ~known_;
  clear(first_.data(), wanted);
  known_ |= wanted;
  const std::string_view line = bytes();
  QuoteVisitor v{line.data(), line.size(), wanted, first_.data()};
  // A quote as the last byte starts no probe.
  const std::size_t last = line.empty() ? 0 : line.size() - 1;
  std::size_t i = 0;
  visit_blocks<false>(v, i, last);
  visit_bytes(v, i, last);
}

std::size_t TranscriptLine::find(Probe p) const {
  // A probe outside the indexed set is found, with every other probe not
  // known yet, by one more pass: the lines that ask for one ask for several.
  if (!(known_ & probe_bit(p))) index((indexed_ & probe_bit(p)) ? indexed_ : kEveryProbe);
  return first_[static_cast<std::size_t>(p)];
}

std::optional<std::string_view> TranscriptLine::value_after(Probe p) const {
  const std::size_t at = find(p);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + kPatterns[static_cast<std::size_t>(p)].size();
  if (in_file_ && !in_file_->bytes) return value_in_file(p, begin);
  const std::string_view line = bytes();
  const std::size_t end = line.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(begin, end - begin);
}

// Values are short: a few small reads find the closing quote, where reading
// the whole line could take megabytes.
std::optional<std::string_view> TranscriptLine::value_in_file(Probe p, std::size_t begin) const {
  std::string& value = in_file_->values[static_cast<std::size_t>(p)];
  value.clear();
  std::size_t want = 256;
  for (std::size_t at = begin; at < in_file_->size; want *= 2) {
    const std::string more =
        read_at(in_file_->fd, in_file_->offset + at, std::min(want, in_file_->size - at));
    if (more.empty()) break;
    if (const std::size_t quote = more.find('"'); quote != std::string::npos) {
      value.append(more, 0, quote);
      return std::string_view(value);
    }
    value += more;
    at += more.size();
  }
  return std::nullopt;
}

bool TranscriptLine::has_product_word() const {
  if (!product_word_) product_word_ = mentions_korvel(bytes());
  return *product_word_;
}

// The command name holds the product word, so most lines are answered
// without a second search.
bool TranscriptLine::has_slash_command() const {
  return has_product_word() && find_bytes(bytes(), "<command-name>/korvel") != std::string_view::npos;
}

}  // namespace korvel
