/*
 * Base64 and percent-encoding over two libraries. OpenSSL's EVP block functions do the base64
 * work, with length checks and padding corrections around them. libcurl's escape functions do
 * percent-encoding. Form encoding and the strict base64 rules are done byte by byte here.
 * base64url builds on base64, and base64_decode_canonical builds on base64_decode; they add
 * alphabet, padding and trailing-bit rules before or after the shared call.
 */
#include "util/encoding.hpp"

#include <openssl/evp.h>

#include <curl/curl.h>

namespace korvel::encoding {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 symbols for each started 3-byte group, plus a NUL. For example, 5
  // bytes need 4 * 2 + 1 = 9, and the returned count of 8 leaves the NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only the standard alphabet passes here, and '=' is accepted only in the last two positions.
  if (text.size() % 4) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  // Three bytes for every four symbols, plus one spare byte.
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  auto len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  // With two '=' both tests hold. Four symbols ending in '==' make EVP_DecodeBlock return 3, and
  // subtracting 2 leaves one byte.
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

namespace {

// The value of a standard-alphabet symbol, -1 for anything else.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every symbol before the padding must be in the alphabet, and every symbol after that point
    // must be '='. The first offending offset is named, and a misplaced '=' is reported as
    // padding.
    if (i < data ? base64_value(text[i]) < 0 : text[i] != '=')
      return std::unexpected(text[i] == '=' ? "invalid padding at offset " + std::to_string(i)
                                            : "invalid symbol at offset " + std::to_string(i));
  }
  // The last symbol before padding may carry only bits that are data.
  if (padding > 0) {
    const int last = base64_value(text[data - 1]);
    // Three symbols before one '=' carry 18 bits, of which 16 are data, so the low 2 bits must be
    // zero. Two symbols before '==' carry 12 bits, of which 8 are data, so the low 4 bits must be
    // zero. For example, a last value of 1 before '==' is refused.
    if (last & (padding == 1 ? 0x3 : 0xF))
      return std::unexpected("invalid last symbol at offset " + std::to_string(data - 1));
  }
  // The checks above settle canonical form; base64_decode does the decoding itself.
  auto decoded = base64_decode(text);
  if (!decoded) return std::unexpected("not standard base64");
  return std::move(*decoded);
}

std::string percent_encode(std::string_view text) {
  // curl takes a length of 0 as "up to the first NUL".
  if (text.empty()) return {};
  char* p = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // A failed escape also returns an empty string, which cannot be told apart from empty input.
  if (!p) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

std::string form_urlencode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound, because each escaped byte takes three characters.
  out.reserve(text.size());
  // For example, "a b&" becomes "a+b%26".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, Plus plus) {
  std::string in(text);
  // '+' is replaced before unescaping, so an escaped %2B still decodes to a literal plus.
  if (plus == Plus::Space)
    for (char& c : in)
      if (c == '+') c = ' ';
  int len = 0;
  char* p = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &len);
  if (!p) return {};
  // The length that curl reports keeps any bytes decoded from %00, which a C-string copy would cut
  // off.
  std::string out(p, static_cast<std::size_t>(len));
  curl_free(p);
  return out;
}

}  // namespace korvel::encoding
