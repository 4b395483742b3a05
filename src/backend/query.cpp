#include "backend/query.hpp"

#include "util/encoding.hpp"

namespace korvel {

std::string url_with_query(std::string_view url, const QueryPairs& pairs) {
  std::string out(url);
  if (pairs.empty()) return out;
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& p : pairs) {
    out.push_back(sep);
    out += encoding::form_urlencode(p.name);
    out.push_back('=');
    out += encoding::form_urlencode(p.value);
    sep = '&';
  }
  return out;
}

}  // namespace korvel
