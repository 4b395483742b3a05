#include "backend/query.hpp"

namespace korvel {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string url_with_query(std::string_view url, const QueryPairs& pairs) {
  std::string out(url);
  if (pairs.empty()) return out;
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& p : pairs) {
    out.push_back(sep);
    out += form_urlencode(p.name);
    out.push_back('=');
    out += form_urlencode(p.value);
    sep = '&';
  }
  return out;
}

}  // namespace korvel
