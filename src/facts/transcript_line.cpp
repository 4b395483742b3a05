#include "facts/transcript_line.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

constexpr std::uint32_t kAllProbes = kProbes == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kProbes) - 1;

}  // namespace

std::size_t find_bytes(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  // memmem must not see an empty view's null data.
  if (hay.size() < needle.size()) return std::string_view::npos;
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

bool mentions_korvel(std::string_view text) {
  static constexpr char kWord[] = "korvel";
  if (text.size() < 6) return false;
  const char* data = text.data();
  const char* last = data + text.size() - 6;  // last possible start
  const char* p = data;
  while (p <= last) {
    const std::size_t span = static_cast<std::size_t>(last - p) + 1;
    const char* lo = static_cast<const char*>(std::memchr(p, 'k', span));
    const char* up =
        static_cast<const char*>(std::memchr(p, 'K', lo ? static_cast<std::size_t>(lo - p) : span));
    const char* k = up ? up : lo;
    if (!k) return false;
    bool match = true;
    for (int i = 1; i < 6 && match; ++i) match = (k[i] | 0x20) == kWord[i];
    if (match) return true;
    p = k + 1;
  }
  return false;
}

// Visits the line's quotes in order, a block of bytes at a time, until every
// probe is found or the line ends; a probe's first occurrence is the first
// quote where its whole pattern stands.
void TranscriptLine::index() const {
  first_.fill(std::string_view::npos);
  indexed_ = true;
  std::uint32_t missing = kAllProbes;
  const char* data = bytes_.data();
  const std::size_t n = bytes_.size();
  if (n < 2) return;
  const std::size_t last = n - 1;  // a quote there starts no probe
  auto visit = [&](std::size_t i) {
    std::uint32_t candidates = kBySecondByte[static_cast<unsigned char>(data[i + 1])] & missing;
    if (!candidates) return;
    if (i + 2 < n) candidates &= kByThirdByte[static_cast<unsigned char>(data[i + 2])];
    if (i + kFarOffset < n) candidates &= kByFarByte[static_cast<unsigned char>(data[i + kFarOffset])];
    while (candidates) {
      const int bit = __builtin_ctz(candidates);
      candidates &= candidates - 1;
      const std::string_view pat = kPatterns[bit];
      if (pat.size() <= n - i && std::memcmp(data + i, pat.data(), pat.size()) == 0) {
        first_[bit] = i;
        missing &= ~(std::uint32_t{1} << bit);
      }
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  for (; missing && i + 16 <= last; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    for (auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
         quotes && missing; quotes &= quotes - 1)
      visit(i + static_cast<std::size_t>(__builtin_ctz(quotes)));
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    for (; missing && i + 8 <= last; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      for (std::uint64_t quotes = quote_bytes(word); quotes && missing; quotes &= quotes - 1)
        visit(i + static_cast<std::size_t>(__builtin_ctzll(quotes)) / 8);
    }
  }
#endif
  for (; missing && i < last; ++i)
    if (data[i] == '"') visit(i);
}

std::size_t TranscriptLine::find(Probe p) const {
  if (!indexed_) index();
  return first_[static_cast<std::size_t>(p)];
}

std::optional<std::string_view> TranscriptLine::value_after(Probe p) const {
  std::size_t at = find(p);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + kPatterns[static_cast<std::size_t>(p)].size();
  std::size_t end = bytes_.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return bytes_.substr(begin, end - begin);
}

bool TranscriptLine::has_product_word() const { return mentions_korvel(bytes_); }
bool TranscriptLine::has_slash_command() const {
  return find_bytes(bytes_, "<command-name>/korvel") != std::string_view::npos;
}

}  // namespace korvel
