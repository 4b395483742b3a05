/*
 * Builds AWS Signature Version 4 pieces for S3: percent-encoded paths and queries, canonical
 * header lines and the amz date pair, which callers pass into sign to get the canonical request,
 * string to sign, derived-key signature and Authorization header.
 */
#include "store/sigv4.hpp"

#include <algorithm>
#include <cstdio>

#include "util/digest.hpp"
#include "util/encoding.hpp"

namespace korvel::sigv4 {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string uri_encode_component(std::string_view text) { return encoding::percent_encode(text); }

std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    // The last piece runs to the end; any other piece stops before its slash. Example: "a b/c"
    // gives "a%20b" then "c", joined as "a%20b/c"; empty pieces stay empty, so "//" survives.
    out += uri_encode_component(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    out += '/';
    from = slash + 1;
  }
  return out;
}

std::string canonical_uri(std::string_view path_prefix, std::string_view bucket, std::string_view key) {
  std::string joined;
  // A leading slash always appears, even with an empty prefix. Example: prefix "", bucket "b", key
  // "x/y z" gives "/b/x/y%20z".
  joined.append(path_prefix).append("/").append(bucket).append("/").append(key);
  return encode_path(joined);
}

std::string canonical_query(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uri_encode_component(name), uri_encode_component(value));
  // The encoded pairs are sorted by byte comparison, names first then values, so the order is that
  // of the encoded text.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string collapse_whitespace(std::string_view name, std::string_view value) {
  std::string folded;
  bool pending = false;
  for (char c : value) {
    if (is_blank(c)) {
      // A blank run becomes a pending space only once text has begun, and the space is written
      // only before the next non-blank, so leading and trailing blanks vanish. Example: "  a \t b
      // " folds to "a b".
      pending = !folded.empty();
      continue;
    }
    if (pending) folded += ' ';
    pending = false;
    folded += c;
  }
  std::string line(name);
  line += ':';
  line += folded;
  line += '\n';
  return line;
}

std::string payload_sha256_hex(std::string_view bytes) { return sha256_hex(bytes); }

std::pair<std::string, std::string> amz_date(std::time_t unix_time) {
  std::tm tm{};
  gmtime_r(&unix_time, &tm);
  char date[48];
  char stamp[64];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(stamp, sizeof stamp, "%sT%02d%02d%02dZ", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {date, stamp};
}

Signed sign(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
            const HeaderMap& headers, std::string_view payload_sha256, const Credentials& credentials,
            std::string_view timestamp) {
  Signed out;
  std::string header_block;
  // The map iterates names in ascending order, so header lines and SignedHeaders come out in the
  // same order. Example: host and x-amz-date give signed_headers "host;x-amz-date".
  for (const auto& [name, value] : headers) {
    header_block += collapse_whitespace(name, value);
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  out.canonical_request.append(method).append("\n");
  out.canonical_request.append(canonical_uri).append("\n");
  out.canonical_request.append(canonical_query).append("\n");
  // Each header line already ends in a newline, so this adds the blank line that closes the header
  // block.
  out.canonical_request.append(header_block).append("\n");
  out.canonical_request.append(out.signed_headers).append("\n");
  out.canonical_request.append(payload_sha256);

  // The scope date is the first eight characters of timestamp, so timestamp must start with
  // YYYYMMDD.
  const std::string_view date = timestamp.substr(0, 8);
  std::string scope;
  scope.append(date)
      .append("/")
      .append(credentials.region)
      .append("/")
      .append(credentials.service)
      .append("/aws4_request");
  out.string_to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(timestamp) + "\n" + scope + "\n" + sha256_hex(out.canonical_request);

  auto as_text = [](const Sha256Digest& d) {
    // Each HMAC result is raw bytes reused as the next key, so it is carried as a byte string
    // rather than hex; only the final HMAC is hex-encoded.
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
  std::string key = as_text(hmac_sha256("AWS4" + credentials.secret, date));
  key = as_text(hmac_sha256(key, credentials.region));
  key = as_text(hmac_sha256(key, credentials.service));
  key = as_text(hmac_sha256(key, "aws4_request"));
  out.signature = hex_lower(hmac_sha256(key, out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
  return out;
}

bool valid_method(std::string_view method) {
  // Besides letters and digits these are the other token characters; an empty name is refused.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

}  // namespace korvel::sigv4
