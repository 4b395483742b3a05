#include "facts/transcript_line.hpp"

#include <cstring>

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

// For each byte, the probes whose second byte (the one after the opening
// quote) it is.
constexpr std::array<std::uint32_t, 256> kBySecondByte = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < kProbes; ++i)
    table[static_cast<unsigned char>(kPatterns[i][1])] |= std::uint32_t{1} << i;
  return table;
}();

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

void TranscriptLine::index() const {
  first_.fill(std::string_view::npos);
  indexed_ = true;
  std::uint32_t missing = kAllProbes;
  const char* data = bytes_.data();
  const std::size_t n = bytes_.size();
  std::size_t i = 0;
  while (missing && i + 1 < n) {
    const void* q = std::memchr(data + i, '"', n - i - 1);
    if (!q) break;
    i = static_cast<std::size_t>(static_cast<const char*>(q) - data);
    std::uint32_t candidates = kBySecondByte[static_cast<unsigned char>(data[i + 1])] & missing;
    while (candidates) {
      const int bit = __builtin_ctz(candidates);
      candidates &= candidates - 1;
      const std::string_view pat = kPatterns[bit];
      if (pat.size() <= n - i && std::memcmp(data + i, pat.data(), pat.size()) == 0) {
        first_[bit] = i;
        missing &= ~(std::uint32_t{1} << bit);
      }
    }
    ++i;
  }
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

bool TranscriptLine::has_doorway_name() const {
  return find_bytes(bytes_, "mcp__korvel__") != std::string_view::npos;
}
bool TranscriptLine::has_mirror_path() const {
  return find_bytes(bytes_, ".korvel/mirror/") != std::string_view::npos;
}
bool TranscriptLine::has_product_word() const { return mentions_korvel(bytes_); }
bool TranscriptLine::has_slash_command() const {
  return find_bytes(bytes_, "<command-name>/korvel") != std::string_view::npos;
}

}  // namespace korvel
