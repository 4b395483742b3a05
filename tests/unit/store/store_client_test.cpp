/*
 * These tests cover the S3 store client from its pure pieces outward: SigV4 canonical URI, query
 * and header forms, then whole requests signed at a fixed time, then the refusal of bad buckets,
 * keys, methods and endpoint URLs. Endpoint text is taken verbatim from an override variable or
 * derived from the backend URL, then split into origin, path prefix and host. The reply parsers
 * read S3 XML records and refuse document type declarations and unknown entity references, and
 * s3_error_fault maps a status and error code to an error kind and fault. The last group sends
 * real requests to a local test server, where a 429 puts the shared service state into a cooldown.
 */
#include "store/store_client.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"
#include "store/s3_replies.hpp"
#include "util/digest.hpp"

namespace korvel {
namespace {

using testing::ScopedEnv;

// Hex SHA-256 of the empty payload, used as the content hash of bodiless requests.
const std::string kEmptySha = sha256_hex("");

// The endpoint goes through the same parser tested below. A rejected endpoint fails the calling
// test but still returns the client.
StoreClient client_for(const std::string& endpoint) {
  StoreClient c;
  EXPECT_TRUE(set_s3_endpoint(c, endpoint)) << endpoint;
  c.region = "local";
  c.access_key_id = "stub";
  c.secret = "secret";
  c.session_token = "token";
  return c;
}

TEST(SigV4, CanonicalPieces) {
  // A space becomes %20, '~' stays unreserved, and the '/' inside the key stays a path separator.
  EXPECT_EQ(sigv4::canonical_uri("/storage/v1/s3", "b", "sessions/a b~c"),
            "/storage/v1/s3/b/sessions/a%20b~c");
  // With an empty prefix the path starts at the bucket, and a non-ASCII byte is percent-encoded
  // byte by byte.
  EXPECT_EQ(sigv4::canonical_uri("", "b", "k\xC3"), "/b/k%C3");
  // Pairs are sorted by name, and values are encoded including '/', so x/y becomes x%2Fy.
  EXPECT_EQ(sigv4::canonical_query({{"uploadId", "x/y"}, {"partNumber", "3"}}),
            "partNumber=3&uploadId=x%2Fy");
  // A flag with an empty value still keeps its '='.
  EXPECT_EQ(sigv4::canonical_query({{"uploads", ""}}), "uploads=");
  // Equal names are ordered by value, so a=b comes before a=z.
  EXPECT_EQ(sigv4::canonical_query({{"b", "2"}, {"a", "z"}, {"a", "b"}}), "a=b&a=z&b=2");
  EXPECT_EQ(sigv4::canonical_query({}), "");
  // Outer whitespace is dropped, and inner runs of spaces, tabs, CR, LF or form feed become one
  // space, with a newline after the value.
  EXPECT_EQ(sigv4::collapse_whitespace("x-h", "a  \t b "), "x-h:a b\n");
  EXPECT_EQ(sigv4::collapse_whitespace("x-h", "\r\n a\fb\n"), "x-h:a b\n");
  EXPECT_EQ(sigv4::uri_encode_component(""), "");
  // One epoch time yields both the day stamp used in the credential scope and the full timestamp
  // header.
  EXPECT_EQ(sigv4::amz_date(1767323045),
            std::make_pair(std::string("20260102"), std::string("20260102T030405Z")));
  EXPECT_EQ(sigv4::payload_sha256_hex(""), kEmptySha);
}

TEST(SigV4, SignedRequestShape) {
  StoreClient c = client_for("http://127.0.0.1:54321/storage/v1/s3");
  auto r = sign_s3_request_at(c, "GET", "bkt", "sessions/a b~c", {{"uploadId", "x/y"}, {"partNumber", "3"}},
                              {}, kEmptySha, 1767323045);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://127.0.0.1:54321/storage/v1/s3/bkt/sessions/a%20b~c?partNumber=3&uploadId=x%2Fy");
  // The host header keeps a non-default port.
  EXPECT_EQ(r->headers.at("host"), "127.0.0.1:54321");
  EXPECT_EQ(r->headers.at("x-amz-date"), "20260102T030405Z");
  EXPECT_EQ(r->headers.at("x-amz-security-token"), "token");
  // The credential scope is key id, day, region, s3 and aws4_request, and the signed header names
  // are lowercase and sorted.
  EXPECT_NE(
      r->headers.at("authorization")
          .find(
              "Credential=stub/20260102/local/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
              "x-amz-security-token, Signature="),
      std::string::npos);

  auto typed = sign_s3_request_at(c, "POST", "bkt", "k", {{"uploads", ""}},
                                  {{"content-type", "application/jsonl"}}, kEmptySha, 1767323045);
  ASSERT_TRUE(typed);
  // A header given by the caller is signed too and sorts before host.
  EXPECT_NE(typed->headers.at("authorization").find("SignedHeaders=content-type;host;"), std::string::npos);
}

TEST(SigV4, RefusedInputs) {
  StoreClient c = client_for("https://h/");
  struct Case {
    std::string method, bucket, key, message;
  };
  // An empty bucket, a bucket with '/', an empty key and a method with a space are all refused as
  // ErrorKind::Other.
  for (const auto& k : std::vector<Case>{{"GET", "", "k", "invalid S3 bucket or object key"},
                                         {"GET", "a/b", "k", "invalid S3 bucket or object key"},
                                         {"GET", "b", "", "invalid S3 bucket or object key"},
                                         {"GE T", "b", "k", "invalid method GE T"}}) {
    auto r = sign_s3_request_at(c, k.method, k.bucket, k.key, {}, {}, kEmptySha, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().text(), k.message);
  }
  auto ok = sign_s3_request_at(c, "GET", "b", "k", {}, {}, kEmptySha, 0);
  ASSERT_TRUE(ok);
  // The endpoint's trailing slash does not double the slash before the bucket, and time 0 is
  // accepted.
  EXPECT_EQ(ok->url, "https://h/b/k");
}

TEST(StoreEndpoint, Parsing) {
  struct Case {
    std::string endpoint, origin, prefix, host, error;
  };
  // Default ports (443 for https, 80 for http) are dropped from origin and host. Trailing slashes
  // are trimmed, so "/x//" becomes "/x" and a lone "/" leaves an empty prefix.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:54321/storage/v1/s3", "http://127.0.0.1:54321", "/storage/v1/s3", "127.0.0.1:54321",
       ""},
      {"https://h:443/x//", "https://h", "/x", "h", ""},
      {"http://h:80", "http://h", "", "h", ""},
      {"https://h/", "https://h", "", "h", ""},
      {"ftp://x/y", "", "", "", "invalid S3 endpoint URL"},
      {"https://u:p@h/s3", "", "", "", "invalid S3 endpoint URL"},
      {"https://h/s3?x=1", "", "", "", "invalid S3 endpoint URL"},
      {"https://h/s3#f", "", "", "", "invalid S3 endpoint URL"},
      {"not a url", "", "", "", "invalid S3 endpoint URL"},
      {"https://h/a%20b", "", "", "", "S3 endpoint path must not contain percent escapes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.endpoint);
    StoreClient c;
    auto set = set_s3_endpoint(c, k.endpoint);
    if (!k.error.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind, ErrorKind::Other);
      EXPECT_EQ(set.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(c.origin, k.origin);
    EXPECT_EQ(c.path_prefix, k.prefix);
    EXPECT_EQ(c.host, k.host);
  }
}

TEST(StoreEndpoint, DerivedFromBackend) {
  testing::TempDir home;
  // The override variable is unset, so the endpoint is derived from the backend URL until the last
  // block sets it again.
  ScopedEnv s3("KORVEL_STORAGE_S3_URL", std::nullopt);
  {
    ScopedEnv url("KORVEL_SUPABASE_URL", "https://abcdefghijklmnopqrst.supabase.co/");
    // A hosted project host gains a storage label after its first label, and the S3 path is
    // appended without a doubled slash.
    EXPECT_EQ(s3_endpoint_text(), "https://abcdefghijklmnopqrst.storage.supabase.co/storage/v1/s3");
  }
  {
    ScopedEnv url("KORVEL_SUPABASE_URL", "https://ref.storage.supabase.co/x?y=1");
    // A host that already has the storage label is kept, while its path and query are replaced by
    // the S3 path.
    EXPECT_EQ(s3_endpoint_text(), "https://ref.storage.supabase.co/storage/v1/s3");
  }
  {
    ScopedEnv url("KORVEL_SUPABASE_URL", "http://127.0.0.1:54321");
    EXPECT_EQ(s3_endpoint_text(), "http://127.0.0.1:54321/storage/v1/s3");
    StoreClient c;
    ASSERT_TRUE(set_s3_endpoint(c, s3_endpoint_text()));
    EXPECT_EQ(c.host, "127.0.0.1:54321");
  }
  {
    ScopedEnv url("KORVEL_SUPABASE_URL", "http://127.0.0.1:1");
    // A set override wins and is returned exactly, trailing slash included.
    ScopedEnv direct("KORVEL_STORAGE_S3_URL", "https://elsewhere/s3/");
    EXPECT_EQ(s3_endpoint_text(), "https://elsewhere/s3/");
  }
}

TEST(S3Replies, Records) {
  // Only the UploadId that is a direct child of the root counts. The one nested in Other neither
  // replaces it nor counts as a duplicate.
  auto create = parse_create_multipart(
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
      "<UploadId>u-1</UploadId><Other><UploadId>x</UploadId></Other></InitiateMultipartUploadResult>");
  ASSERT_TRUE(create) << create.error();
  EXPECT_EQ(create->upload_id, "u-1");
  EXPECT_EQ(parse_create_multipart("<R></R>").error(), "missing field `UploadId`");
  EXPECT_EQ(parse_create_multipart("<R><UploadId>a</UploadId><UploadId>b</UploadId></R>").error(),
            "duplicate field `UploadId`");
  EXPECT_FALSE(parse_create_multipart("not xml <"));
  // Nothing expands entities: a declaration or a reference XML does not
  // predefine makes the reply malformed rather than a literal value.
  struct Case {
    std::string xml, error;
  };
  for (const auto& c : std::vector<Case>{
           {"<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]><R><UploadId>&b;</UploadId></R>",
            "the reply holds a document type declaration"},
           {"<!DOCTYPE r SYSTEM \"file:///etc/hostname\"><R><UploadId>u</UploadId></R>",
            "the reply holds a document type declaration"},
           {"<R><UploadId>&b;</UploadId></R>", "the reply holds an entity reference"},
           {"<R a=\"&x;\"><UploadId>u</UploadId></R>", "the reply holds an entity reference"},
       }) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(parse_create_multipart(c.xml).error(), c.error);
    EXPECT_EQ(parse_complete_multipart(c.xml).error(), c.error);
  }
  // The five predefined entities and the decimal and hex character references are decoded.
  EXPECT_EQ(
      parse_create_multipart("<R><UploadId>&lt;&amp;&#65;&#x42;&quot;&apos;&gt;</UploadId></R>")->upload_id,
      "<&AB\"'>");
  // CDATA is taken literally, so the reference-like text inside it stays as written.
  EXPECT_EQ(parse_create_multipart("<R><UploadId><![CDATA[&b;]]></UploadId></R>")->upload_id, "&b;");

  // Whitespace around the boolean and the numbers is trimmed before parsing, and a Part without an
  // ETag gets an empty optional.
  auto list = parse_list_parts(
      "<ListPartsResult><IsTruncated> true </IsTruncated><NextPartNumberMarker>\n2\n</NextPartNumberMarker>"
      "<Part><PartNumber> 1 </PartNumber><ETag>\"e1\"</ETag><Size>5</Size></Part>"
      "<Part><PartNumber>2</PartNumber></Part></ListPartsResult>");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->is_truncated, true);
  EXPECT_EQ(list->next_part_number_marker, 2u);
  ASSERT_EQ(list->parts.size(), 2u);
  EXPECT_EQ(list->parts[0].part_number, 1u);
  EXPECT_EQ(list->parts[0].etag, "\"e1\"");
  EXPECT_EQ(list->parts[0].size, 5u);
  EXPECT_FALSE(list->parts[1].etag);
  auto empty = parse_list_parts("<ListPartsResult/>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
  EXPECT_FALSE(empty->is_truncated);
  EXPECT_EQ(parse_list_parts("<L><Part><ETag>x</ETag></Part></L>").error(), "missing field `PartNumber`");
  // Part numbers must fit an unsigned 32-bit value, so -1 and 4294967296, one past the largest,
  // are refused.
  EXPECT_FALSE(parse_list_parts("<L><Part><PartNumber>-1</PartNumber></Part></L>"));
  EXPECT_FALSE(parse_list_parts("<L><Part><PartNumber>4294967296</PartNumber></Part></L>"));

  EXPECT_EQ(parse_complete_multipart("<C><ETag>\"m-2\"</ETag></C>")->etag, "\"m-2\"");
  EXPECT_EQ(parse_complete_multipart("<C/>").error(), "missing field `ETag`");
}

TEST(S3Replies, ErrorFaults) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message, cls, code;
  };
  const std::string upload = "<Error><Code>NoSuchUpload</Code><Message>Upload not found</Message></Error>";
  // NoSuchUpload is a storage fault under 404 but Denied under 403. 429 and 503 become http faults
  // coded by status, 416 InvalidRange maps to range_invalid, 400 EntityTooLarge keeps the
  // service's code, and the rest are Api or Denied. An empty Message or a junk body leaves only
  // the status in the text.
  const std::vector<Case> cases = {
      {404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", ErrorKind::Api,
       "S3 request failed (HTTP 404): gone [error NoSuchKey]", "", ""},
      {404, upload, ErrorKind::Transfer,
       "S3 request failed (HTTP 404): Upload not found [error NoSuchUpload]", "storage", "no_such_upload"},
      {403, upload, ErrorKind::Denied, "S3 request failed (HTTP 403): Upload not found [error NoSuchUpload]",
       "", ""},
      {401, "", ErrorKind::Denied, "S3 request failed (HTTP 401)", "", ""},
      {500, "", ErrorKind::Api, "S3 request failed (HTTP 500)", "", ""},
      {429, "<Error><Code>SlowDown</Code></Error>", ErrorKind::Transfer,
       "S3 request failed (HTTP 429) [error SlowDown]", "http", "429"},
      {503, "junk", ErrorKind::Transfer, "S3 request failed (HTTP 503)", "http", "503"},
      {416, "<Error><Code>InvalidRange</Code><Message></Message></Error>", ErrorKind::Transfer,
       "S3 request failed (HTTP 416) [error InvalidRange]", "storage", "range_invalid"},
      {400, "<Error><Code>EntityTooLarge</Code></Error>", ErrorKind::Transfer,
       "S3 request failed (HTTP 400) [error EntityTooLarge]", "storage", "EntityTooLarge"},
      // The service's words cannot add a line to korvel's error or steer the terminal.
      {400, "<Error><Code>Bad&#10;Code</Code><Message>one&#10;korvel: two&#13;</Message></Error>",
       ErrorKind::Api, "S3 request failed (HTTP 400): one\uFFFDkorvel: two\uFFFD [error Bad\uFFFDCode]", "",
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    CommandError e = s3_error_fault(k.status, k.body);
    EXPECT_EQ(e.kind, k.kind);
    EXPECT_EQ(e.text(), k.message);
    // Fault class and code are only checked for Transfer errors.
    if (k.kind == ErrorKind::Transfer) {
      EXPECT_EQ(e.fault.cls, k.cls);
      EXPECT_EQ(e.fault.code, k.code);
    }
  }
}

class SendS3Test : public testing::BackendTest {
 protected:
  // Each call gets a fresh HTTP client and service state, so a cooldown in one test does not carry
  // into another.
  StoreClient store() {
    StoreClient c = client_for(server_.url() + "/storage/v1/s3");
    c.http = *HttpClient::create();
    c.state = new_service_state();
    return c;
  }
};

TEST_F(SendS3Test, SendsTheSignedRequestAndReadsTheAnswer) {
  handler = [](const testing::SeenRequest&) {
    return testing::Reply{200, {}, "<R><UploadId>u</UploadId></R>"};
  };
  StoreClient c = store();
  auto body = send_s3_request(c, "POST", "bkt", "sessions/a b~c", {{"uploads", ""}},
                              {{"content-type", "application/jsonl"}}, "");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(parse_create_multipart(*body)->upload_id, "u");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/storage/v1/s3/bkt/sessions/a%20b~c?uploads=");
  // Even an empty body is sent with its payload hash.
  EXPECT_EQ(seen[0].header("x-amz-content-sha256"), kEmptySha);
  EXPECT_EQ(seen[0].header("content-type"), "application/jsonl");
  EXPECT_EQ(seen[0].header("x-amz-security-token"), "token");
  EXPECT_TRUE(seen[0].header("authorization"));
}

TEST_F(SendS3Test, ErrorsAndCooldown) {
  handler = [](const testing::SeenRequest&) {
    // Every request is answered with a 429 and Retry-After 120.
    return testing::Reply{429, {{"Retry-After", "120"}}, "<Error><Code>SlowDown</Code></Error>"};
  };
  StoreClient c = store();
  auto first = send_s3_request(c, "DELETE", "bkt", "k", {{"uploadId", "u"}}, {}, "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fault.code, "429");
  // The 429 started a cooldown: the next request is refused unsent.
  auto second = send_s3_request(c, "GET", "bkt", "k", {{"uploadId", "u"}}, {}, "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(second.error().fault.cls, "http");
  EXPECT_EQ(second.error().fault.code, "429");
  // Only the first request reached the server.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SendS3Test, OpenedFromTheCommandsClient) {
  ScopedEnv s3("KORVEL_STORAGE_S3_URL", std::nullopt);
  ScopedEnv region("KORVEL_SUPABASE_REGION", std::nullopt);
  ScopedEnv key("KORVEL_STORAGE_ACCESS_KEY_ID", std::nullopt);
  // With the override variables unset, the values checked below come from the API client and the
  // fixture.
  ApiClient anonymous = client(SignIn::Optional);
  auto refused = open_store_client(anonymous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotLoggedIn);

  sign_in(creds("user-token"));
  ApiClient api = client();
  auto c = open_store_client(api);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->origin, server_.url());
  EXPECT_EQ(c->path_prefix, "/storage/v1/s3");
  EXPECT_EQ(c->region, "local");
  EXPECT_EQ(c->access_key_id, "stub");
  EXPECT_EQ(c->secret, "anon-key");
  // The user's token becomes the session token, and the HTTP client and service state are the API
  // client's own.
  EXPECT_EQ(c->session_token, "user-token");
  EXPECT_EQ(c->http, api.http);
  EXPECT_EQ(c->state, api.state);
}

TEST_F(SendS3Test, TransportFailureIsANetworkFault) {
  // Nothing is expected to answer on port 1, so the send fails in transport and is classed as a
  // network fault, not as an S3 status.
  StoreClient c = client_for("http://127.0.0.1:1/s3");
  c.http = *HttpClient::create();
  c.state = new_service_state();
  auto r = send_s3_request(c, "GET", "bkt", "k", {}, {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault.cls, "network");
}

}  // namespace
}  // namespace korvel
