// PostgREST query pairs and their form encoding, and the query pairs of a
// URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct QueryPair {
  std::string name;
  std::string value;
};
using QueryPairs = std::vector<QueryPair>;

// The URL with the pairs appended to its query, in order, each name and
// value form-encoded (encoding::form_urlencode).
std::string url_with_query(std::string_view url, const QueryPairs& pairs);

// The query pairs of a URL in order, split on "&" and the first "=", names
// and values form-decoded ("+" is a space); nullopt when the URL parser
// refuses the URL. Any scheme is accepted.
std::optional<QueryPairs> url_query_pairs(std::string_view url);

}  // namespace korvel
