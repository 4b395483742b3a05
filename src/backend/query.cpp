/*
 * Builds and splits URL query strings: url_with_query appends form-encoded pairs, and
 * url_query_pairs parses a URL with libcurl and form-decodes its query into pairs.
 */
#include "backend/query.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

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

std::optional<QueryPairs> url_query_pairs(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  // An embedded NUL is refused because the URL reaches libcurl as a C string and would be cut
  // there.
  if (!handle || url.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  QueryPairs pairs;
  char* raw = nullptr;
  // A URL without a query yields an empty list, not nullopt.
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &raw, 0) != CURLUE_OK) return pairs;  // no query
  std::string_view query(raw);
  while (!query.empty()) {
    std::string_view piece = query.substr(0, query.find('&'));
    // The min keeps the last piece, which has no "&" after it, from removing past the end.
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
    // Empty pieces from "&&" or a trailing "&" are skipped, and a piece without "=" gets an empty
    // value: "a&b=1" gives (a, "") and (b, "1").
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.push_back({encoding::percent_decode(name, encoding::Plus::Space),
                     encoding::percent_decode(value, encoding::Plus::Space)});
  }
  curl_free(raw);
  return pairs;
}

}  // namespace korvel
