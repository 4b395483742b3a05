// PostgREST query pairs and their form encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct QueryPair {
  std::string name;
  std::string value;
};
using QueryPairs = std::vector<QueryPair>;

// application/x-www-form-urlencoded: a blank becomes '+', every byte other
// than ASCII letters, digits and * - . _ becomes %XX.
std::string form_urlencode(std::string_view text);

// The URL with the pairs appended to its query, in order.
std::string url_with_query(std::string_view url, const QueryPairs& pairs);

}  // namespace korvel
