/*
 * Tests the storage client. classify_storage_error and parse_content_range are checked as pure
 * functions; get_object, fetch_object_digests, delete_objects_by_prefix, reclaim_store_keys and
 * upload_object run against BackendTest's fake server. StorageTest::context builds a
 * StorageContext from the server URL, a fixed key and token, a new HTTP client and
 * new_service_state(). A test reuses one context across its calls, so state such as the 429
 * cooldown carries from one call to the next. Most cases set handler, make one call, and compare
 * the error kind and text or the recorded targets, headers and request counts.
 */
#include "backend/storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "backend/backend_fixture.hpp"
#include "support/md5_hex.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Under an HTTP 400, a body statusCode, given as a number or as a string with an optional plus,
// decides the kind, and code NoSuchKey, KeyAlreadyExists or AccessDenied does too. Under a 404,
// the values 70000, four and -1 leave it NotFound, while code NoSuchBucket makes it Other. The
// error field alone is not read, and a body that isn't JSON leaves the HTTP status to decide.
TEST(StorageClassifyTest, RefusalKinds) {
  struct Case {
    std::uint16_t status;
    const char* body;
    StorageErrorKind kind;
  };
  using K = StorageErrorKind;
  for (const auto& c : std::vector<Case>{
           {400, R"({"statusCode":"403","error":"Unauthorized"})", K::Denied},
           {400, R"({"statusCode":"409"})", K::AlreadyExists},
           {400, R"({"statusCode":404,"code":"NoSuchKey"})", K::NotFound},
           {404, R"({"code":"NoSuchBucket"})", K::Other},
           {400, R"({"code":"NoSuchKey"})", K::NotFound},
           {400, R"({"code":"KeyAlreadyExists"})", K::AlreadyExists},
           {400, R"({"code":"AccessDenied"})", K::Denied},
           {400, R"({"statusCode":"+401"})", K::Unauthorized},
           {404, R"({"statusCode":"70000"})", K::NotFound},
           {404, R"({"statusCode":"four"})", K::NotFound},
           {404, R"({"statusCode":-1})", K::NotFound},
           {400, R"({"error":"NoSuchKey","message":"NoSuchKey"})", K::Other},
           {409, "not json", K::AlreadyExists},
           {403, "", K::Denied},
           {500, "[]", K::Other},
       }) {
    EXPECT_EQ(classify_storage_error(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
}

// Accepts "bytes a-b/total" with outer spaces, spaces around the dash and plus signs, and * for an
// unknown total. The unit must be lowercase "bytes" followed by a space; a missing number, a bare
// sign, or a total above 2^64-1 is refused.
TEST(StorageClassifyTest, ContentRange) {
  EXPECT_EQ(parse_content_range("bytes 0-99/1000"), (ContentRange{0, 99, 1000}));
  EXPECT_EQ(parse_content_range(" bytes 5-9/* "), (ContentRange{5, 9, std::nullopt}));
  EXPECT_EQ(parse_content_range("bytes +1 - 2/+3"), (ContentRange{1, 2, 3}));
  for (const char* bad : {"bytes=0-99/1000", "bytes 0-99", "bytes 0-9x/10", "bytes -1/10", "bytes 0-1/",
                          "bytes 0-1/18446744073709551616", "Bytes 0-1/2", "bytes +-1/2"})
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
}

// Each path segment is encoded on its own, so slashes still separate segments, while dot segments,
// spaces, ? and # are encoded and so can't be collapsed, end the path or start a query.
TEST(StorageClassifyTest, ObjectUrlKeepsKeysInTheirPath) {
  EXPECT_EQ(object_url("http://h", "store-1", "sessions/a b.0"),
            "http://h/storage/v1/object/store-1/sessions/a%20b.0");
  EXPECT_EQ(object_url("http://h", "b", "../x/./y?z#w"),
            "http://h/storage/v1/object/b/%2E%2E/x/%2E/y%3Fz%23w");
}

class StorageTest : public BackendTest {
 protected:
  // Each call makes a new HTTP client and service state, so calls that must share state have to
  // use one context.
  StorageContext context() {
    auto http = HttpClient::create();
    EXPECT_TRUE(http);
    return StorageContext{server_.url(), "anon-key", "tok", *http, new_service_state()};
  }
};

// The 7-byte buffer makes every body take several reads; a failed read or a read of 0 ends the
// loop.
std::string read_all(ObjectBody& body) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = body.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Range is sent only when the start is past 0 or a validator is given, and the validator goes
// quoted into If-Range. The weak ETag W/"abc" is reported as abc.
TEST_F(StorageTest, GetObjectRangeHeadersAndAnswer) {
  handler = [](const SeenRequest&) {
    return Reply{206, {{"ETag", "W/\"abc\""}, {"Content-Range", "bytes 3-9/10"}}, "3456789"};
  };
  auto ctx = context();
  struct Case {
    std::uint64_t start;
    std::optional<std::string> validator;
    std::optional<std::string> range, if_range;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt, std::nullopt, std::nullopt},
                                         {0, "v1", "bytes=0-", "\"v1\""},
                                         {3, std::nullopt, "bytes=3-", std::nullopt},
                                         {3, "v2", "bytes=3-", "\"v2\""}}) {
    auto got = get_object(ctx, "b", "k/1", c.start, c.validator);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->etag, "abc");
    EXPECT_EQ(got->content_range, (ContentRange{3, 9, 10}));
    EXPECT_EQ(got->content_length, 7u);
    EXPECT_EQ(read_all(got->body), "3456789");
    const auto seen = requests().back();
    EXPECT_EQ(seen.target, "/storage/v1/object/b/k/1");
    EXPECT_EQ(seen.header("Range"), c.range);
    EXPECT_EQ(seen.header("If-Range"), c.if_range);
    EXPECT_EQ(seen.header("apikey"), "anon-key");
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  }
}

// A 416 means range_invalid whatever its body says, and so does a 400 whose code or error is
// InvalidRange; a 500 with that code is an ordinary Api error. NoSuchKey with body status 404
// becomes a Transfer not_found fault. 401 and 403, from the HTTP status or the body, both become
// Denied; an empty 500 gets generic text. The text is the message, then (HTTP status), then [code
// X], or [error X] when only error is present.
TEST_F(StorageTest, GetObjectRefusals) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string cls, code, text;
  };
  auto ctx = context();
  for (
      const auto& c : std::vector<Case>{
          {416, "ignored", ErrorKind::Transfer, "storage", "range_invalid",
           "range from 5 refused for k (HTTP 416)"},
          {400,
           R"({"statusCode":"400","code":"InvalidRange","error":"InvalidRange","message":"invalid range provided"})",
           ErrorKind::Transfer, "storage", "range_invalid", "range from 5 refused for k (HTTP 400)"},
          {400, R"({"error":"InvalidRange","message":"invalid range provided"})", ErrorKind::Transfer,
           "storage", "range_invalid", "range from 5 refused for k (HTTP 400)"},
          {500, R"({"code":"InvalidRange","message":"m"})", ErrorKind::Api, "", "",
           "m (HTTP 500) [code InvalidRange]"},
          {400, R"({"statusCode":"404","code":"NoSuchKey","message":"Object not found"})",
           ErrorKind::Transfer, "storage", "not_found", "Object not found (HTTP 400) [code NoSuchKey]"},
          {403, R"({"message":"nope"})", ErrorKind::Denied, "", "", "nope (HTTP 403)"},
          // The hosted service's refusals: HTTP 400, the real status in the body.
          {400, R"({"statusCode":"403","error":"AccessDenied","message":"no access"})", ErrorKind::Denied, "",
           "", "no access (HTTP 400) [error AccessDenied]"},
          {400, R"({"statusCode":"401","message":"jwt"})", ErrorKind::Denied, "", "", "jwt (HTTP 400)"},
          {500, "", ErrorKind::Api, "", "", "request failed (HTTP 500)"},
      }) {
    // Capturing c by reference works because the handler is replaced before the loop moves to the
    // next case.
    handler = [&](const SeenRequest&) { return Reply{c.status, {}, c.body}; };
    auto got = get_object(ctx, "b", "k", 5, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.text);
    if (c.kind == ErrorKind::Transfer) {
      EXPECT_EQ(got.error().fault.cls, c.cls);
      EXPECT_EQ(got.error().fault.code, c.code);
    }
  }
}

// Reads follow redirects as every backend request does: within the origin
// only, so the key and token never reach another server; a redirect
// elsewhere is a refusal like any other 3xx.
TEST_F(StorageTest, GetObjectFollowsRedirectsWithinItsOrigin) {
  TestServer elsewhere([](const SeenRequest&) { return Reply{200, {}, "leaked"}; });
  std::string other = elsewhere.url();
  handler = [other](const SeenRequest& r) {
    // A relative Location stays on the same origin, so it is followed and the apikey header is
    // sent again.
    if (r.target.ends_with("/here")) return Reply{302, {{"Location", "/storage/v1/object/b/moved"}}, "hop"};
    if (r.target.ends_with("/away")) return Reply{307, {{"Location", other + "/x"}}, "moved"};
    // Each hop adds a character, so no target repeats and only the redirect limit stops the chain:
    // the first request plus 10 redirects makes 11.
    if (r.target.find("/loop") != std::string::npos) return Reply{302, {{"Location", r.target + "x"}}, ""};
    return Reply{200, {{"ETag", "\"e\""}}, "data at " + r.target};
  };
  auto ctx = context();
  auto got = get_object(ctx, "b", "here", 0, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_all(got->body), "data at /storage/v1/object/b/moved");
  EXPECT_EQ(requests().back().header("apikey"), "anon-key");

  got = get_object(ctx, "b", "away", 0, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Api);
  EXPECT_EQ(got.error().text(), "request failed (HTTP 307)");
  EXPECT_TRUE(elsewhere.requests().empty());

  size_t before = requests().size();
  got = get_object(ctx, "b", "loop", 0, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(got.error().text(), "network error: Maximum (10) redirects followed");
  EXPECT_EQ(requests().size() - before, 11u);
}

// An empty object has no first byte for the probe: the refused range
// says nothing of its size, and its bytes are then read whole.
TEST_F(StorageTest, FetchObjectDigestsOfAnEmptyObject) {
  // Starting and ending at 0, the segment is zero bytes long, with the SHA-256 of nothing and no
  // MD5.
  SegmentDigest empty{0, 0, sha256_hex(""), ""};
  handler = [](const SeenRequest& r) {
    if (r.header("Range"))
      return Reply{
          400, {}, R"({"statusCode":"400","code":"InvalidRange","message":"invalid range provided"})"};
    return Reply{200, {}, ""};
  };
  auto ctx = context();
  auto got = fetch_object_digests(ctx, "b", "k", empty, {});
  ASSERT_TRUE(got) << got.error().text();
  // The inner value says whether the object matched; an empty body matches the empty segment.
  EXPECT_TRUE(*got);
  // One refused probe with Range, then one whole read without it.
  EXPECT_EQ(requests().size(), 2u);
}

// The probe's refusal reads its body as every storage call does.
TEST_F(StorageTest, FetchObjectDigestsRefusedInTheHostedForm) {
  handler = [](const SeenRequest&) {
    return Reply{400, {}, R"({"statusCode":"403","error":"AccessDenied","message":"no access"})"};
  };
  auto got = fetch_object_digests(context(), "b", "k", SegmentDigest{0, 1, "", ""}, {});
  ASSERT_FALSE(got);
  // The body's statusCode 403 decides the kind, even though the HTTP status is 400.
  EXPECT_EQ(got.error().kind, ErrorKind::Denied);
}

// The probe asks for byte 0 only and reads the object's size from the Content-Range total. A
// missing object, or a size other than the segment's length (end − start = 19; a total of 5
// fails), is a mismatch after one request. A matching size then compares the ETag with the
// segment's MD5 or with the multipart ETag the given parts make. Only when neither matches is the
// object read whole and its SHA-256 compared, which takes a second request.
TEST_F(StorageTest, FetchObjectDigestsOrder) {
  const std::string data = "hello, stored world";
  const std::string md5 = md5_hex(data);
  SegmentDigest segment{100, 100 + data.size(), sha256_hex(data), md5};
  // Two accepted parts and the multipart ETag they make.
  std::vector<std::string> parts = {"\"" + md5_hex("a") + "\"", md5_hex("b")};
  // The multipart ETag is the MD5 of the parts' raw 16-byte digests joined together, then a dash
  // and the part count.
  Hasher joined = Hasher::md5();
  joined.update(korvel::md5("a").data(), 16);
  joined.update(korvel::md5("b").data(), 16);
  std::string multipart = joined.finish_hex() + "-2";

  struct Case {
    const char* name;
    int status;
    std::string etag;
    std::string range;
    std::string full_body;
    std::vector<std::string> parts;
    bool want;
    size_t requests;
  };
  auto ctx = context();
  for (const auto& c : std::vector<Case>{
           {"missing", 404, "", "", "", {}, false, 1},
           {"other size", 206, md5, "bytes 0-0/5", "", {}, false, 1},
           {"md5 etag", 206, md5, "bytes 0-0/" + std::to_string(data.size()), "", {}, true, 1},
           {"multipart etag", 206, multipart, "bytes 0-0/" + std::to_string(data.size()), "", parts, true, 1},
           {"read whole, same", 206, "x-9", "bytes 0-0/" + std::to_string(data.size()), data, parts, true, 2},
           {"read whole, other",
            206,
            "",
            "bytes 0-0/" + std::to_string(data.size()),
            std::string(data.size(), 'z'),
            {},
            false,
            2},
       }) {
    SCOPED_TRACE(c.name);
    size_t before = requests().size();
    handler = [&](const SeenRequest& r) {
      if (r.header("Range")) {
        // Only the probe carries Range. A 404 gets a NoSuchKey body, so a missing object is
        // reported as a mismatch rather than an error.
        Reply reply{c.status, {}, c.status == 404 ? R"({"statusCode":"404","code":"NoSuchKey"})" : "h"};
        if (!c.etag.empty()) reply.headers.push_back({"ETag", "\"" + c.etag + "\""});
        if (!c.range.empty()) reply.headers.push_back({"Content-Range", c.range});
        return reply;
      }
      return Reply{200, {}, c.full_body};
    };
    auto got = fetch_object_digests(ctx, "b", "k", segment, c.parts);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    auto seen = requests();
    EXPECT_EQ(seen.size() - before, c.requests);
    // Every case starts with the one-byte probe.
    EXPECT_EQ(seen[before].header("Range"), "bytes=0-0");
  }
}

TEST_F(StorageTest, DeleteByPrefixCounts) {
  sign_in(creds());
  auto api = client();
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"[]", 0}, {" [{\"name\":\"a\"},{\"name\":\"b\"}] ", 2}, {"{\"a\":1}", 0}, {"oops", 0}}) {
    handler = [&](const SeenRequest&) { return Reply{200, {}, body}; };
    auto got = delete_objects_by_prefix(api, "bk", {"x/1", "y"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  auto seen = requests().back();
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/storage/v1/object/bk");
  EXPECT_EQ(seen.body, R"({"prefixes":["x/1","y"]})");
  // Here the HTTP 403 decides over the body's statusCode 404.
  handler = [](const SeenRequest&) { return Reply{403, {}, R"({"statusCode":"404","message":"m"})"}; };
  auto refused = delete_objects_by_prefix(api, "bk", {"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Denied);
}

// One "" would address the whole bucket: refused before anything is sent.
TEST_F(StorageTest, DeleteByPrefixRefusesEmptyNames) {
  sign_in(creds());
  auto api = client();
  const std::size_t before = requests().size();
  struct Case {
    std::string bucket;
    std::vector<std::string> names;
    std::string text;
  };
  for (const Case& c :
       std::vector<Case>{{"", {"x"}, "refusing to delete by an empty prefix in bucket ''"},
                         {"bk", {"x", ""}, "refusing to delete by an empty prefix in bucket 'bk'"},
                         {"bk", {""}, "refusing to delete by an empty prefix in bucket 'bk'"}}) {
    auto got = delete_objects_by_prefix(api, c.bucket, c.names);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Api);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // before was taken after sign-in, so any request sent by these refusals would show up here.
  EXPECT_EQ(requests().size(), before);
}

TEST_F(StorageTest, ReclaimPagesAndFailures) {
  auto ctx = context();
  int pages = 0;
  // Every page offers two keys and more; k-404 is already gone.
  handler = [&](const SeenRequest& r) {
    if (r.target.find("/rpc/") != std::string::npos) {
      ++pages;
      std::string n = std::to_string(pages);
      return Reply{
          200,
          {},
          R"({"keys":["p)" + n + R"(/a",7,"p)" + n + R"(/k-404"],"more":true,"next_eligible_unix":5})"};
    }
    // A delete answered with NoSuchKey counts as deleted, not as a failure.
    if (r.target.find("k-404") != std::string::npos)
      return Reply{400, {}, R"({"statusCode":"404","code":"NoSuchKey"})"};
    return Reply{200, {}, "{}"};
  };
  double before = now_unix();
  auto got = reclaim_store_keys(ctx, "store-w", "w", "s", nullptr);
  ASSERT_TRUE(got) << got.error().text();
  // Every page says more, so only the page limit ends the run, and each page adds 2 deletions: the
  // a key and the one already gone.
  EXPECT_EQ(pages, kReclaimPageLimit);
  EXPECT_EQ(got->deleted, 2u * kReclaimPageLimit);
  EXPECT_TRUE(got->failures.empty());
  // Stopped early: due at the moment the run ended.
  EXPECT_GE(got->next_due_unix, before);
  EXPECT_LE(got->next_due_unix, now_unix());
  // The first request is the ask, carrying p_protocol 2 and the session and workspace ids.
  EXPECT_EQ(requests().front().body, R"({"p_protocol":2,"p_session_id":"s","p_workspace_id":"w"})");

  // Keys that all fail end the run within the hour.
  pages = 0;
  handler = [&](const SeenRequest& r) {
    if (r.target.find("/rpc/") != std::string::npos) {
      ++pages;
      return Reply{200, {}, R"({"keys":["a","b"],"more":true,"next_eligible_unix":99999999999})"};
    }
    return Reply{400, {}, R"({"statusCode":"403","message":"held"})"};
  };
  got = reclaim_store_keys(ctx, "store-w", "w", "s", nullptr);
  ASSERT_TRUE(got);
  // A page where no delete succeeded ends the run, even though more is true.
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(got->deleted, 0u);
  // Each failure line names its key and the delete's error text, in the order the keys were given.
  EXPECT_EQ(got->failures, (std::vector<std::string>{"could not delete a: held (HTTP 400)",
                                                     "could not delete b: held (HTTP 400)"}));
  EXPECT_LE(got->next_due_unix, now_unix() + 3600);

  // "more" without a deletion ends the run; a later failed ask is one line.
  pages = 0;
  handler = [&](const SeenRequest& r) {
    if (r.target.find("/rpc/") != std::string::npos) {
      if (++pages == 1) return Reply{200, {}, R"({"keys":["a"],"more":true})"};
      return Reply{400, {}, R"({"message":"too old","code":"PL001"})"};
    }
    return Reply{200, {}, "{}"};
  };
  got = reclaim_store_keys(ctx, "store-w", "w", "s", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->deleted, 1u);
  ASSERT_EQ(got->failures.size(), 1u);
  // A failed later ask goes through the publish classification, so PL001 brings its advice text.
  EXPECT_EQ(
      got->failures[0],
      "could not ask what else may be deleted: this Korvel is too old to publish; install the current version (too old (HTTP 400) [code PL001])");

  pages = 0;
  handler = [&](const SeenRequest&) {
    ++pages;
    return Reply{200, {}, R"({"keys":[],"more":true,"next_eligible_unix":12.5})"};
  };
  got = reclaim_store_keys(ctx, "store-w", "w", "s", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(pages, 1);
  // With no keys the run stops after one page, and next_due_unix is the server's value, fraction
  // included.
  EXPECT_EQ(got->next_due_unix, 12.5);

  // The first ask failing is the error; a stop word ends the run at once.
  handler = [](const SeenRequest&) { return Reply{403, {}, R"({"message":"no"})"}; };
  // A failed first ask is returned as an error, not as a result with a failure line.
  EXPECT_FALSE(reclaim_store_keys(ctx, "store-w", "w", "s", nullptr));
  handler = [](const SeenRequest&) { return Reply{200, {}, R"({"keys":["a","b"],"more":true})"}; };
  // A stop check that returns a reason ends the run before any delete, and next_due_unix is the
  // current time.
  StopCheck stop = [] { return std::optional<std::string>("budget"); };
  before = now_unix();
  got = reclaim_store_keys(ctx, "store-w", "w", "s", &stop);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->deleted, 0u);
  EXPECT_GE(got->next_due_unix, before);
  EXPECT_LE(got->next_due_unix, now_unix());
}

TEST_F(StorageTest, UploadOutcomes) {
  auto ctx = context();
  auto body = std::make_shared<const std::string>("bytes");
  TransportLimits limits;
  struct Case {
    int status;
    std::string body;
    int outcome;  // variant index, or -1 for an error
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {200, "{}", 0, {}},
           {400, R"({"statusCode":"409","code":"KeyAlreadyExists"})", 2, {}},
           {400, R"({"statusCode":"403","code":"AccessDenied","message":"outside"})", 3, {}},
           {400, R"({"statusCode":"401","message":"jwt"})", -1, ErrorKind::Denied},
           {413, R"({"statusCode":"413","message":"big"})", -1, ErrorKind::Api},
           {503, "", -1, ErrorKind::Transfer},
       }) {
    // 409 in the body is outcome 2 and 403 with AccessDenied is outcome 3, both results rather
    // than errors. A 401 in the body is a Denied error, 413 is Api, and an empty 503 is Transfer.
    handler = [&](const SeenRequest&) { return Reply{c.status, {}, c.body}; };
    auto got = upload_object(ctx, "b", "k", body, limits, nullptr);
    if (c.outcome < 0) {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().kind, c.kind);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(static_cast<int>(got->index()), c.outcome) << c.status;
    }
  }
  // front() is the first case's request, the one answered 200.
  auto seen = requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "bytes");
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
  // Uploads are sent without x-upsert.
  EXPECT_EQ(seen.header("x-upsert"), std::nullopt);
  // The 503 above had no Retry-After: no cooldown; a 429 starts one.
  handler = [](const SeenRequest&) { return Reply{429, {{"Retry-After", "60"}}, ""}; };
  EXPECT_FALSE(upload_object(ctx, "b", "k", body, limits, nullptr));
  size_t sent = requests().size();
  // The second call uses the same ctx within the 60 s, so it fails at once with fault code 429,
  // and the unchanged request count shows nothing was sent.
  auto blocked = upload_object(ctx, "b", "k", body, limits, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().fault.code, "429");
  EXPECT_EQ(requests().size(), sent);
}

}  // namespace
}  // namespace korvel::testing
