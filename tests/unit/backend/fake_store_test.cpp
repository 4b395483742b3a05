// The storage object calls and the upload transport against the backend
// stand-in, with its injected faults.
#include <gtest/gtest.h>

#include "backend/fake_backend.hpp"
#include "backend/storage.hpp"
#include "foundation/timefmt.hpp"
#include "support/hang_limit.hpp"
#include "support/md5_hex.hpp"
#include "support/temp_home.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

class FakeStoreTest : public ::testing::Test {
 protected:
  // Each test makes an owner with a token, creates workspace w through the RPC and reads its
  // general channel's bucket. The request log is then emptied so a test sees only its own calls.
  void SetUp() override {
    ASSERT_TRUE(fake_.running()) << "the backend stand-in did not start";
    token_ = fake_.token_for("owner@example.com");
    Json made = fake_.call("POST", "/rest/v1/rpc/korvel_create_workspace", Json{{"p_name", "w"}}, token_);
    ASSERT_TRUE(made.is_array() && !made.empty()) << made.dump();
    workspace_ = json::get_string(made[0], "workspace_id");
    Json channels = fake_.call(
        "GET", "/rest/v1/channels?select=bucket_id&id=eq." + json::get_string(made[0], "general_channel_id"),
        std::nullopt, token_);
    ASSERT_TRUE(channels.is_array() && !channels.empty()) << channels.dump();
    channel_bucket_ = json::get_string(channels[0], "bucket_id");
    fake_.call("DELETE", "/__fake/requests");
  }

  // Each context gets its own client and new_service_state().
  StorageContext context() {
    return StorageContext{fake_.url(), fake_.anon_key(), token_, *HttpClient::create(), new_service_state()};
  }

  void fault(const Json& rule) { fake_.call("POST", "/__fake/faults", rule); }

  TempDir home_;
  // By declaration order KORVEL_HOME is set to the temp home before fake_ is built.
  ScopedEnv home_env_{"KORVEL_HOME", home_.path().string()};
  FakeBackendProcess fake_;
  std::string token_, workspace_, channel_bucket_;
};

TEST_F(FakeStoreTest, UploadThenAlreadyExistsThenDigestByEtag) {
  auto ctx = context();
  // A 5 MiB body for the first upload.
  auto body = body_of(5 * 1024 * 1024);
  auto first = upload_object(ctx, channel_bucket_, "sessions/one.bin", body, roomy_limits(), nullptr);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*first));
  Json state = fake_.call("GET", "/__fake/state");
  const Json& stored = state["objects"][channel_bucket_]["sessions/one.bin"];
  EXPECT_EQ(json::get_string(stored, "sha256"), sha256_hex(*body)) << stored.dump();

  // A second upload of the same key reports AlreadyExists rather than an error.
  auto again = upload_object(ctx, channel_bucket_, "sessions/one.bin", body, roomy_limits(), nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(std::holds_alternative<AlreadyExists>(*again));

  fake_.call("DELETE", "/__fake/requests");
  // The segment's offsets differ from the object's, but its length and MD5 match the stored bytes.
  SegmentDigest segment{10, 10 + body->size(), sha256_hex(*body), md5_hex(*body)};
  auto same = fetch_object_digests(ctx, channel_bucket_, "sessions/one.bin", segment, {});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same);
  Json log = fake_.call("GET", "/__fake/requests");
  ASSERT_EQ(log.size(), 1u) << log.dump();  // the probe alone: the body was never read
  EXPECT_EQ(log[0]["headers"]["range"], "bytes=0-0");

  // Other bytes of the same size: the ETag differs, so the whole object is read.
  SegmentDigest other{0, body->size(), std::string(64, '0'), "not-the-md5"};
  auto differs = fetch_object_digests(ctx, channel_bucket_, "sessions/one.bin", other, {});
  ASSERT_TRUE(differs);
  EXPECT_FALSE(*differs);
  // The same bytes under an ETag that says nothing: read whole and hashed.
  SegmentDigest by_hash{0, body->size(), sha256_hex(*body), "no-md5"};
  auto hashed = fetch_object_digests(ctx, channel_bucket_, "sessions/one.bin", by_hash, {});
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_TRUE(*hashed);
  // A missing object is a plain false, not an error.
  auto missing = fetch_object_digests(ctx, channel_bucket_, "sessions/none.bin", segment, {});
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);

  // Reading from offset 1000 with the MD5 as the last argument gives a 206 whose Content-Range
  // starts at 1000 and carries the full size.
  auto read = get_object(ctx, channel_bucket_, "sessions/one.bin", 1000, md5_hex(*body));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->status, 206);
  ASSERT_TRUE(read->content_range);
  EXPECT_EQ(read->content_range->first, 1000u);
  EXPECT_EQ(read->content_range->total, body->size());
}

TEST_F(FakeStoreTest, TransportFaults) {
  auto ctx = context();
  // Fault rules match POSTs under this bucket path.
  const std::string path = "/storage/v1/object/" + channel_bucket_ + "/";
  struct Case {
    const char* name;
    Json rule;
    size_t size;
    std::string cls;
    std::optional<std::string> code;
  };
  // A stand-in that is to be waited out goes quiet for longer than any
  // test waits, so a limit is reached however slow the machine is.
  const auto quiet_s = kHangLimit.count();
  // Each case posts a fault, uploads a body of the given size and expects a Transfer error with
  // the listed class and code. Timeout cases run under short_limits and the others under
  // roomy_limits.
  for (const auto& c : std::vector<Case>{
           {"stops reading",
            {{"stall_request_s", quiet_s}, {"after_bytes", 0}},
            48 * 1024 * 1024,
            "timeout",
            "stall"},
           {"reset mid-body", {{"reset", "request"}, {"after_bytes", 1 << 20}}, 8 << 20, "network", "reset"},
           {"silent after the body", {{"silent_s", quiet_s}}, 1 << 20, "timeout", "header"},
           {"truncated answer", {{"truncate", 2}}, 1 << 10, "network", "malformed_body"},
       }) {
    SCOPED_TRACE(c.name);
    Json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = path;
    fault(rule);
    auto got = upload_object(ctx, channel_bucket_, std::string("sessions/") + c.name, body_of(c.size),
                             c.cls == "timeout" ? short_limits() : roomy_limits(), nullptr);
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind, ErrorKind::Transfer) << got.error().text();
    EXPECT_EQ(got.error().fault.cls, c.cls) << got.error().text();
    EXPECT_EQ(got.error().fault.code, c.code) << got.error().text();
    // Faults are cleared so the next case starts with only its own rule.
    fake_.call("DELETE", "/__fake/faults");
  }

  // An answer that comes before the body is sent is the answer.
  fault({{"method", "POST"},
         {"path", path},
         {"early", true},
         {"status", 413},
         {"body", {{"statusCode", "413"}, {"code", "EntityTooLarge"}, {"message", "too big"}}}});
  // A 32 MiB upload is answered with 413 before the body is sent, so the error is Api with the
  // stored code in brackets.
  auto early =
      upload_object(ctx, channel_bucket_, "sessions/big", body_of(32 << 20), roomy_limits(), nullptr);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::Api);
  EXPECT_EQ(early.error().text(), "too big (HTTP 413) [code EntityTooLarge]");

  // The stop check's word ends a stalled upload without an error.
  fault({{"method", "POST"}, {"path", path}, {"stall_request_s", quiet_s}, {"after_bytes", 0}});
  int ticks = 0;
  StopCheck stop = stop_on(5, "budget", ticks);
  // The StopCheck from stop_on, with reason budget, turns the stalled upload into UploadStopped
  // carrying that reason.
  auto stopped =
      upload_object(ctx, channel_bucket_, "sessions/stop", body_of(48 << 20), roomy_limits(), &stop);
  ASSERT_TRUE(stopped) << stopped.error().text();
  ASSERT_TRUE(std::holds_alternative<UploadStopped>(*stopped));
  EXPECT_EQ(std::get<UploadStopped>(*stopped).reason, "budget");
}

TEST_F(FakeStoreTest, ReclaimStopsAfterItsPageLimit) {
  const std::string session = "6f1c1d2e-0000-4000-8000-000000000001";
  const std::string bucket = "store-" + workspace_;
  Json objects = Json::array();
  // Forty keys, session.100 to session.139, in store-<workspace>, with the reclaim page size set
  // to 2 below.
  for (int i = 0; i < 40; ++i)
    objects.push_back(
        {{"bucket", bucket}, {"key", "sessions/" + session + "." + std::to_string(100 + i)}, {"data", "x"}});
  fake_.call("POST", "/__fake/state", Json{{"objects", objects}, {"config", {{"reclaim_page", 2}}}});
  // One key is gone already when its delete arrives.
  fault({{"method", "DELETE"},
         {"path", "\\.101$"},
         {"status", 400},
         {"body", {{"statusCode", "404"}, {"code", "NoSuchKey"}, {"message", "Object not found"}}}});

  auto ctx = context();
  const double before = now_unix();
  auto got = reclaim_store_keys(ctx, bucket, workspace_, session, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->failures.empty()) << got->failures.front();
  // kReclaimPageLimit pages of 2 keys are handled. The refused delete of .101 counts as deleted
  // and adds no failure, though the object stays stored.
  EXPECT_EQ(got->deleted, 2u * kReclaimPageLimit);
  // next_due_unix falls between the start and end of the call, so the next pass is due at once.
  EXPECT_GE(got->next_due_unix, before);
  EXPECT_LE(got->next_due_unix, now_unix());
  // The reclaimable list is asked for once per page, so exactly kReclaimPageLimit times.
  int asks = 0;
  for (const Json& entry : fake_.call("GET", "/__fake/requests"))
    if (json::get_string(entry, "path").ends_with("korvel_store_reclaimable")) ++asks;
  EXPECT_EQ(asks, kReclaimPageLimit);
  Json state = fake_.call("GET", "/__fake/state");
  EXPECT_EQ(state["objects"][bucket].size(), 40u - 2 * kReclaimPageLimit + 1);  // .101 was only said gone
}

}  // namespace
}  // namespace korvel::testing
