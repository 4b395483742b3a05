// AWS Signature Version 4, as S3 takes it: paths are not normalised and
// are encoded once.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::sigv4 {

using QueryList = std::vector<std::pair<std::string, std::string>>;
// Lower-case header names in ascending order.
using HeaderMap = std::map<std::string, std::string>;

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string uri_encode_component(std::string_view text);
// "/"-joined pieces of "{prefix}/{bucket}/{key}", each piece encoded.
std::string canonical_uri(std::string_view path_prefix, std::string_view bucket, std::string_view key);
// Each path piece encoded; slashes stay.
std::string encode_path(std::string_view path);
// Names and values encoded, sorted by name then value, "n=v" joined by "&".
std::string canonical_query(const QueryList& query);
// "name:value\n" with blank runs in the value folded to one space and the
// ends trimmed.
std::string collapse_whitespace(std::string_view name, std::string_view value);
std::string payload_sha256_hex(std::string_view bytes);
// ("YYYYMMDD", "YYYYMMDDTHHMMSSZ") of a unix time, UTC.
std::pair<std::string, std::string> amz_date(std::time_t unix_time);

struct Credentials {
  std::string access_key_id;
  std::string secret;
  std::string region;
  std::string service = "s3";
};

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;
};

// Signs an already canonical URI and query with the headers as given
// (they must include host and x-amz-date). timestamp is "YYYYMMDDTHHMMSSZ".
Signed sign(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
            const HeaderMap& headers, std::string_view payload_sha256, const Credentials& credentials,
            std::string_view timestamp);

// True for a standard HTTP method name (a token of RFC 9110 characters).
bool valid_method(std::string_view method);

}  // namespace korvel::sigv4
