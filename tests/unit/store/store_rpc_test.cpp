/*
 * Checks the store RPC layer in two halves: pure functions that build request bodies and read
 * replies, tested against literal JSON, and the calls that post those bodies, tested against the
 * local HTTP server from BackendTest. The body tests compare compact dumps byte for byte, so key
 * order (alphabetical in every expected string) and the handling of absent values are part of what
 * is checked. The reply tests pair accepted shapes with refused ones and check the exact error
 * kind and text. The call test scripts replies per RPC path, then reads the logged requests back
 * to check bodies and the bearer header.
 */
#include "store/store_rpc.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"

namespace korvel {
namespace {

// 64 characters, the digest length the commit receipt accepts; the refused cases below use 63.
const std::string kDigest(64, 'd');

// A parse failure is reported with the offending text, and a default Json is still returned so the
// reader under test runs on it.
Json parse_text(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

TEST(StoreRpcBodies, ByteExact) {
  EXPECT_EQ(json::dump_compact(store_layout_params("w", "s")),
            R"({"p_session_id":"s","p_workspace_id":"w"})");
  // The third argument becomes p_segments, while p_protocol is 2 in each body here that carries
  // it; an absent extends is written as null, but an absent repair target is left out entirely.
  EXPECT_EQ(json::dump_compact(reserve_params("w", "s", 2, std::nullopt, std::nullopt)),
            R"({"p_extends":null,"p_protocol":2,"p_segments":2,"p_session_id":"s","p_workspace_id":"w"})");
  // With extends 4 and repair target "L", both keys appear, and p_repair_of sorts between
  // p_protocol and p_segments.
  EXPECT_EQ(
      json::dump_compact(reserve_params("w", "s", 1, 4, std::string("L"))),
      R"({"p_extends":4,"p_protocol":2,"p_repair_of":"L","p_segments":1,"p_session_id":"s","p_workspace_id":"w"})");
  // Segment entries keep their input order, each written as name, sha256, size; a zero-size
  // segment is still listed.
  EXPECT_EQ(
      json::dump_compact(commit_params("w", "s", 3, {{"n1", 5, "h1"}, {"n2", 0, "h2"}}, 5, "T", true)),
      R"({"p_generation":3,"p_if_absent":true,"p_protocol":2,"p_segments":[{"name":"n1","sha256":"h1","size":5},)"
      R"({"name":"n2","sha256":"h2","size":0}],"p_session_id":"s","p_total_sha256":"T","p_total_size":5,)"
      R"("p_workspace_id":"w"})");
  // An empty segment list is written as [] rather than being dropped.
  EXPECT_EQ(json::dump_compact(commit_params("w", "s", 1, {}, 0, "T", false)),
            R"({"p_generation":1,"p_if_absent":false,"p_protocol":2,"p_segments":[],"p_session_id":"s",)"
            R"("p_total_sha256":"T","p_total_size":0,"p_workspace_id":"w"})");
  EXPECT_EQ(json::dump_compact(release_params("w", "s", "r")),
            R"({"p_protocol":2,"p_reservation_id":"r","p_session_id":"s","p_workspace_id":"w"})");
  // The channel views body is the only one here with no p_protocol key.
  EXPECT_EQ(json::dump_compact(channel_views_params("c")), R"({"p_channel_id":"c"})");
}

// The reply reads as a Result holding an optional: success with an empty optional means no layout.
// Null, an empty array, a one-element array holding a valid layout, a number and a string all mean
// no layout rather than an error, so an array is never unwrapped.
TEST(StoreRpcReplies, Layout) {
  for (const char* none : {"null", "[]", R"([{"generation":1,"segments":[]}])", "3", R"("x")"}) {
    auto r = read_layout_reply(parse_text(none), "s");
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(*r) << none;
  }
  // The session id in the result comes from the argument, since the reply carries none.
  auto some = read_layout_reply(parse_text(R"({"generation":1,"segments":[]})"), "s");
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->session_id, "s");
  // An object that lacks segments is an error, not "no layout".
  EXPECT_FALSE(read_layout_reply(parse_text(R"({"generation":1})"), "s"));
}

TEST(StoreRpcReplies, Reservation) {
  auto r = read_reservation(parse_text(
      R"({"generation":5,"first_sequence":3,"segment_count":2,"reserved_unix":10,"cap_bytes":99,"kind":"extension"})"));
  ASSERT_TRUE(r);
  // A missing reservation_id reads as an empty string instead of failing the read.
  EXPECT_EQ(r->reservation_id, "");
  EXPECT_EQ(r->generation, 5u);
  EXPECT_EQ(r->first_sequence, 3u);
  EXPECT_EQ(r->segment_count, 2u);
  // reserved_unix is read as a double, so a whole number such as 10 compares equal to 10.0.
  EXPECT_EQ(r->reserved_unix, 10.0);
  EXPECT_EQ(r->cap_bytes, 99u);
  EXPECT_TRUE(r->extension);
  // Only the exact lowercase "extension" sets the flag; "Extension", a trailing space and "full"
  // do not. These rows also omit segment_count and the other counts and are still accepted.
  for (const char* kind : {"Extension", "extension ", "full"})
    EXPECT_FALSE(read_reservation(Json{{"generation", 1}, {"first_sequence", 1}, {"kind", kind}})->extension);
  // Refused shapes: first_sequence 0 or absent, generation absent, an empty object, null, the
  // object wrapped in an array, and generation written as 5.0. All give the same Api error and
  // text, so the message does not say which field failed.
  for (const char* refused :
       {R"({"generation":5,"first_sequence":0})", R"({"generation":5})", "{}", "null",
        R"([{"generation":5,"first_sequence":1}])", R"({"generation":5.0,"first_sequence":1})"}) {
    auto bad = read_reservation(parse_text(refused));
    ASSERT_FALSE(bad) << refused;
    EXPECT_EQ(bad.error().kind, ErrorKind::Api);
    EXPECT_EQ(bad.error().text(), "the reservation names no generation");
  }
}

TEST(StoreRpcReplies, CommitReceipt) {
  auto c = read_commit_receipt(
      parse_text(R"({"layout_sha256":")" + kDigest +
                 R"(","generation":2,"committed_us":7,"first_committed_unix":1.5,"superseded":true})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->generation, 2u);
  EXPECT_EQ(c->committed_us, 7u);
  EXPECT_EQ(c->first_committed_unix, 1.5);
  EXPECT_TRUE(c->superseded);
  // The accepted digest member, reused to build the refused variants.
  const std::string ok_sha = R"("layout_sha256":")" + kDigest + R"(")";
  // Refused receipts: a 63-character digest, committed_us of 0, a fractional committed_us,
  // committed_us absent, and the object wrapped in an array; each gives the same error text.
  for (const std::string& refused :
       {R"({"layout_sha256":")" + std::string(63, 'd') + R"(","committed_us":7})",
        "{" + ok_sha + R"(,"committed_us":0})", "{" + ok_sha + R"(,"committed_us":12.5})", "{" + ok_sha + "}",
        "[{" + ok_sha + R"(,"committed_us":7}])"}) {
    auto bad = read_commit_receipt(parse_text(refused));
    ASSERT_FALSE(bad) << refused;
    EXPECT_EQ(bad.error().text(), "the commit names no layout");
  }
}

TEST(StoreRpcReplies, Released) {
  // Only an object whose released member is the boolean true counts; a bare true, the string
  // "yes", false and a missing member all read as false.
  EXPECT_TRUE(read_released(parse_text(R"({"released":true})")));
  for (const char* no : {"true", "null", R"({"released":"yes"})", R"({"released":false})", "{}"})
    EXPECT_FALSE(read_released(parse_text(no))) << no;
}

// The first row sets left_at to false, yet the result below has left set; the second row's null
// left_at leaves it clear.
TEST(StoreRpcReplies, ChannelViews) {
  const std::string row =
      R"({"session_id":"s1","following":true,"pinned_unix":3,"left_at":false,"generation":2,
      "segments":[{"name":"s1.g00000002.s00000001","size":4,"sha256":")" +
      kDigest + R"("}],"total_size":4,
      "total_sha256":"t","layout_sha256":"l","first_committed_unix":1,"committed_us":8,
      "retained":[{"generation":1,"segments":[],"superseded_unix":2}]})";
  // The second row has only session_id, a null left_at and empty segments, and it is accepted with
  // following false.
  auto views =
      read_channel_views(parse_text("[" + row + R"(,{"session_id":"s2","left_at":null,"segments":[]}])"));
  ASSERT_TRUE(views) << views.error().text();
  ASSERT_EQ(views->size(), 2u);
  const ChannelView& a = (*views)[0];
  EXPECT_EQ(a.session_id, "s1");
  // The validated form of the id, which here keeps the same text.
  EXPECT_EQ(a.safe_session_id.str(), "s1");
  EXPECT_TRUE(a.following);
  EXPECT_TRUE(a.left);
  EXPECT_EQ(a.pinned_unix, 3.0);
  EXPECT_EQ(a.generation, 2u);
  EXPECT_EQ(a.segments.size(), 1u);
  EXPECT_EQ(a.retained.size(), 1u);
  EXPECT_EQ(a.committed_us, 8u);
  EXPECT_FALSE((*views)[1].left);
  EXPECT_FALSE((*views)[1].following);

  // A top-level object instead of an array gives an empty list, not an error.
  EXPECT_TRUE(read_channel_views(parse_text("{" + row.substr(1)))->empty());
  // One row without segments fails the whole read, even though the first row is valid.
  auto missing = read_channel_views(parse_text("[" + row + R"(,{"session_id":"s2"}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "a layout without segments");
  // An id containing a path traversal is refused as an Api error that quotes the id.
  auto unsafe = read_channel_views(parse_text(R"([{"session_id":"../x","segments":[]}])"));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, ErrorKind::Api);
  EXPECT_EQ(unsafe.error().text(), "invalid session id '../x'");
  // A retained entry without segments also fails the read.
  EXPECT_FALSE(
      read_channel_views(parse_text(R"([{"session_id":"s","segments":[],"retained":[{"generation":1}]}])")));
}

// Builds a StorageContext aimed at the test server with fixed keys, a token and a new service
// state for each context.
class StoreRpcCalls : public testing::BackendTest {
 protected:
  StorageContext context() {
    StorageContext c;
    c.base_url = server_.url();
    c.anon_key = "anon-key";
    c.access_token = "tok";
    c.http = *HttpClient::create();
    c.state = new_service_state();
    return c;
  }
};

TEST_F(StoreRpcCalls, PostsTheBodiesAndClassifiesFailures) {
  // Reserve gets a 409 with a PL002 body, release gets released true, and any other path gets a
  // 200 with an empty body.
  handler = [](const testing::SeenRequest& r) {
    if (r.target == "/rest/v1/rpc/korvel_store_reserve")
      return testing::Reply{409, {}, R"({"code":"PL002","message":"generation moved"})"};
    if (r.target == "/rest/v1/rpc/korvel_store_release")
      return testing::Reply{200, {}, R"({"released":true})"};
    return testing::Reply{200, {}, ""};
  };
  StorageContext c = context();
  // The empty 200 body of the layout fetch reads as no layout, not as a failure.
  auto layout = fetch_store_layout(c, "w", "s");
  ASSERT_TRUE(layout);
  EXPECT_FALSE(*layout);
  // The 409 with PL002 is classified as a Transfer error with fault class rpc and code
  // generation_conflict; the text keeps both the HTTP status and the server code.
  auto reserved = reserve_segments(c, "w", "s", 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(reserved.error().fault.cls, "rpc");
  EXPECT_EQ(reserved.error().fault.code, "generation_conflict");
  EXPECT_NE(reserved.error().text().find("(HTTP 409) [code PL002]"), std::string::npos);
  EXPECT_EQ(release_reservation(c, "w", "s", "r"), true);

  // Three requests in call order: layout, reserve, release; the first two bodies match the
  // builders tested above.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"p_session_id":"s","p_workspace_id":"w"})");
  EXPECT_EQ(seen[1].body,
            R"({"p_extends":null,"p_protocol":2,"p_segments":1,"p_session_id":"s","p_workspace_id":"w"})");
  // The access token, not the anon key, goes out as the bearer authorization.
  EXPECT_EQ(seen[2].header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace korvel
