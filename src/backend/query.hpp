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

// The URL with the pairs appended to its query, in order, each name and
// value form-encoded (encoding::form_urlencode).
std::string url_with_query(std::string_view url, const QueryPairs& pairs);

}  // namespace korvel
