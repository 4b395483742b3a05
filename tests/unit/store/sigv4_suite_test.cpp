// The signing core against published SigV4 vectors: the AWS test suite
// (the cases that hold under S3's rule of no path normalisation), the S3
// documentation examples and botocore-signed session-token requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "store/sigv4.hpp"
#include "store/store_client.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Each test below walks its own subdirectory of this data tree.
const fs::path kSuiteData = fs::path(KORVEL_TESTDATA_DIR) / "sigv4";

// Path and query hold decoded text, and header names are lowercased. sigv4 then re-encodes and
// canonicalises them as S3 does.
struct SuiteRequest {
  std::string method;
  std::string path;
  sigv4::QueryList query;
  sigv4::HeaderMap headers;
  std::string body;
};

// ASCII-only lowercase, independent of locale. Bytes outside A-Z pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "METHOD target HTTP/1.1", header lines (a line starting with blanks
// continues the previous value), a blank line, the body.
SuiteRequest parse_request(const std::string& text) {
  SuiteRequest r;
  // With no newline, eol is npos and the whole text is the request line.
  std::size_t eol = text.find('\n');
  std::string first = text.substr(0, eol);
  std::size_t sp = first.find(' ');
  r.method = first.substr(0, sp);
  // rfind on " HTTP/" lets the target itself contain spaces, which the space cases need.
  std::string target = first.substr(sp + 1, first.rfind(" HTTP/") - sp - 1);
  std::size_t q = target.find('?');
  r.path = encoding::percent_decode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    std::size_t from = 0;
    // The <= keeps an empty trailing piece. For example, "a=1&" yields ("a","1") and then ("","").
    while (from <= query.size()) {
      std::size_t amp = query.find('&', from);
      std::string pair = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      std::size_t eq = pair.find('=');
      // A key without '=' gets an empty value.
      r.query.emplace_back(encoding::percent_decode(pair.substr(0, eq)),
                           eq == std::string::npos ? "" : encoding::percent_decode(pair.substr(eq + 1)));
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
  }
  std::string last;
  // Header lines start right after the request line, or nowhere if there is only one line.
  std::size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // The first blank line ends the headers, and everything after it is the body, possibly empty.
    if (line.empty()) {
      r.body = text.substr(pos);
      break;
    }
    // A continuation line is added to the previous header's raw value after a newline, blanks
    // included.
    if (line[0] == ' ' || line[0] == '\t') {
      r.headers[last] += "\n" + line;
      continue;
    }
    std::size_t colon = line.find(':');
    last = lower(line.substr(0, colon));
    // The value keeps everything after the colon, leading blanks included.
    std::string value = line.substr(colon + 1);
    auto [it, fresh] = r.headers.emplace(last, value);
    // A repeated header name joins its values with commas in file order. For example, "a: 1" then
    // "a: 2" gives " 1, 2".
    if (!fresh) it->second += "," + value;
  }
  return r;
}

std::string stamp_of(const std::string& iso) {
  // "2015-08-30T12:36:00Z" -> "20150830T123600Z"
  std::string out;
  for (char c : iso)
    if (c != '-' && c != ':') out += c;
  return out;
}

// Cases whose expected values depend on path normalisation or on the
// double encoding of non-S3 services: S3 does neither, so they do not apply.
const std::set<std::string> kNotS3 = {
    "get-relative-normalized",        "get-relative-relative-normalized",
    "get-slash-dot-slash-normalized", "get-slash-pointless-dot-normalized",
    "get-slashes-normalized",         "get-slash-normalized",
    "get-space-normalized",
};

// The case list comes from the directory, minus the kNotS3 names. The count check at the end keeps
// an empty or moved directory from passing.
TEST(SigV4Suite, CurrentSuiteHeaderSigning) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kSuiteData / "v4")) {
    const std::string name = entry.path().filename().string();
    if (kNotS3.count(name)) continue;
    SCOPED_TRACE(name);
    auto context = json::parse(slurp(entry.path() / "context.json"));
    ASSERT_TRUE(context);
    SuiteRequest r = parse_request(slurp(entry.path() / "request.txt"));
    const std::string timestamp = stamp_of((*context)["timestamp"].get<std::string>());
    const Json& creds = (*context)["credentials"];
    // The date header is set from the context, replacing any value in the request file.
    r.headers["x-amz-date"] = timestamp;
    // The session token is signed only when the credentials include one and the case does not ask
    // to leave it out.
    if (creds.contains("token") && !context->value("omit_session_token", false))
      r.headers["x-amz-security-token"] = creds["token"].get<std::string>();
    // The payload hash always goes into the signature. It is added as a signed header only for
    // cases that sign the body.
    const std::string payload = sha256_hex(r.body);
    if (context->value("sign_body", false)) r.headers["x-amz-content-sha256"] = payload;

    sigv4::Credentials c{creds["access_key_id"], creds["secret_access_key"], (*context)["region"],
                         (*context)["service"]};
    // The decoded path is encoded once in S3 style, the query pairs are canonicalised, and
    // everything is signed at the context's timestamp.
    auto s = sigv4::sign(r.method, sigv4::encode_path(r.path), sigv4::canonical_query(r.query), r.headers,
                         payload, c, timestamp);
    EXPECT_EQ(s.canonical_request, slurp(entry.path() / "header-canonical-request.txt"));
    EXPECT_EQ(s.string_to_sign, slurp(entry.path() / "header-string-to-sign.txt"));
    EXPECT_EQ(s.signature, slurp(entry.path() / "header-signature.txt"));
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

// The 2015 edition: .req -> .creq, .sts, .authz.
TEST(SigV4Suite, ClassicSuite) {
  // Their string to sign and signature were made from a canonical request
  // without the content-length that their .creq lists: only the canonical
  // request can be checked.
  const std::set<std::string> kCanonicalOnly = {"post-x-www-form-urlencoded",
                                                "post-x-www-form-urlencoded-parameters"};
  // The classic suite uses one fixed set of example credentials, region and service for every
  // case.
  const sigv4::Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1",
                             "service"};
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSuiteData / "classic")) {
    // Only .req files start a case. The expected .creq, .sts and .authz files sit beside each one
    // under the same stem.
    if (entry.path().extension() != ".req") continue;
    const std::string name = entry.path().stem().string();
    // Path normalisation cases, except the one normalisation leaves alone.
    const bool normalising = entry.path().parent_path().parent_path().filename() == "normalize-path";
    if (normalising && name != "get-space") continue;
    SCOPED_TRACE(name);
    SuiteRequest r = parse_request(slurp(entry.path()));
    // This case's token is signed but not written into its request file.
    if (name == "get-vanilla-with-session-token")
      r.headers["x-amz-security-token"] = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";
    auto base = entry.path();
    // Removing the extension gives the shared stem for building the sibling file names.
    base.replace_extension();
    const std::string payload = sha256_hex(r.body);
    auto s = sigv4::sign(r.method, sigv4::encode_path(r.path), sigv4::canonical_query(r.query), r.headers,
                         payload, c, r.headers["x-amz-date"]);
    EXPECT_EQ(s.canonical_request, slurp(base.string() + ".creq"));
    // Canonical-only cases stop here and are not counted toward the minimum.
    if (kCanonicalOnly.count(name)) continue;
    EXPECT_EQ(s.string_to_sign, slurp(base.string() + ".sts"));
    EXPECT_EQ(s.authorization, slurp(base.string() + ".authz"));
    ++checked;
  }
  EXPECT_GE(checked, 25);
}

// The cases already give the canonical URI, query and payload hash, so only the signing step
// itself is checked. doc is unused.
void check_cases(const Json& doc, const sigv4::Credentials& c, const std::string& timestamp,
                 const Json& cases) {
  for (const Json& k : cases) {
    SCOPED_TRACE(k["name"].get<std::string>());
    sigv4::HeaderMap headers;
    for (const auto& [name, value] : k["headers"].items()) headers[name] = value.get<std::string>();
    auto s = sigv4::sign(k["method"].get<std::string>(), k["canonical_uri"].get<std::string>(),
                         k["canonical_query"].get<std::string>(), headers,
                         k["payload_hash"].get<std::string>(), c, timestamp);
    EXPECT_EQ(s.canonical_request, k["canonical_request"].get<std::string>());
    EXPECT_EQ(s.signed_headers, k["signed_headers"].get<std::string>());
    EXPECT_EQ(s.signature, k["signature"].get<std::string>());
  }
  (void)doc;
}

TEST(SigV4Suite, S3DocumentationExamples) {
  auto doc = json::parse(slurp(kSuiteData / "s3-doc-examples.json"));
  ASSERT_TRUE(doc);
  const sigv4::Credentials c{(*doc)["credentials"]["access_key_id"],
                             (*doc)["credentials"]["secret_access_key"], (*doc)["region"], (*doc)["service"]};
  // The program signs neither presigned URLs nor chunked bodies.
  Json header_cases = Json::array();
  for (const Json& k : (*doc)["cases"])
    if (k["name"] != "presigned-get" && k["name"] != "chunked-put-seed") header_cases.push_back(k);
  ASSERT_GE(header_cases.size(), 4u);
  // One timestamp from the document applies to every case.
  check_cases(*doc, c, (*doc)["x_amz_date"], header_cases);
  // Pinning the first kept case's signature also catches a fixture that was reordered or altered.
  EXPECT_EQ(header_cases[0]["signature"], "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// botocore-signed requests shaped like the store's, through the store
// client's own signing (endpoint, key encoding, query, added headers).
TEST(SigV4Suite, SessionTokenRequestsMatchBotocore) {
  auto doc = json::parse(slurp(kSuiteData / "generated" / "botocore-s3-session-token.json"));
  ASSERT_TRUE(doc);
  const Json& creds = (*doc)["credentials"];
  const std::time_t at = 1767323045;  // 2026-01-02T03:04:05Z
  int checked = 0;
  for (const Json& k : (*doc)["cases"]) {
    SCOPED_TRACE(k["name"].get<std::string>());
    const std::string url = k["url"];
    // Everything before the store's S3 path prefix is the endpoint. After it come bucket, key and
    // query.
    const std::size_t path_at = url.find("/storage/v1/s3/");
    StoreClient client;
    ASSERT_TRUE(set_s3_endpoint(client, url.substr(0, path_at) + "/storage/v1/s3"));
    client.region = k["region"];
    client.access_key_id = creds["access_key_id"];
    client.secret = creds["secret_access_key"];
    client.session_token = creds["session_token"];

    std::string rest = url.substr(path_at + std::string("/storage/v1/s3/").size());
    std::string query_text;
    if (auto q = rest.find('?'); q != std::string::npos) {
      query_text = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    const std::size_t slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    // The key is decoded so the client's own key encoding must rebuild botocore's URL exactly,
    // which the url check below verifies.
    const std::string key = encoding::percent_decode(rest.substr(slash + 1));
    sigv4::QueryList query;
    // The guard skips parsing entirely when the URL has no query text.
    for (std::size_t from = 0; !query_text.empty() && from <= query_text.size();) {
      std::size_t amp = query_text.find('&', from);
      std::string pair = query_text.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      std::size_t eq = pair.find('=');
      query.emplace_back(encoding::percent_decode(pair.substr(0, eq)),
                         encoding::percent_decode(pair.substr(eq + 1)));
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
    sigv4::HeaderMap extra;
    // Only content-type and range are passed in. The authorization and security-token headers
    // being compared must come from sign_s3_request_at itself.
    for (const auto& [name, value] : k["request_headers"].items())
      if (name == "content-type" || name == "range") extra[name] = value.get<std::string>();

    // Signs at the fixed instant so the date in the signature matches the recorded requests.
    auto signed_request = sign_s3_request_at(client, k["method"].get<std::string>(), bucket, key, query,
                                             extra, sha256_hex(k["body"].get<std::string>()), at);
    ASSERT_TRUE(signed_request) << signed_request.error().text();
    EXPECT_EQ(signed_request->url, url);
    EXPECT_EQ(signed_request->headers["authorization"],
              k["request_headers"]["authorization"].get<std::string>());
    EXPECT_EQ(signed_request->headers["x-amz-security-token"], client.session_token);
    ++checked;
  }
  // An exact count, so a dropped or added case in the generated file fails the test.
  EXPECT_EQ(checked, 12);
}

}  // namespace
}  // namespace korvel
