// Signed control requests against the local backend stand-in, which checks
// every S3 request's signature itself, and a botocore cross-check of the
// same signing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/fake_backend.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "support/temp_home.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

class FakeBackendS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running()) << "the backend stand-in did not start";
    http_ = *HttpClient::create();
    ASSERT_TRUE(post(fake_.url() + "/__fake/users", {{"email", "ada@example.com"}, {"password", "pw"}}));
    auto grant = post(fake_.url() + "/__fake/tokens", {{"email", "ada@example.com"}});
    ASSERT_TRUE(grant);
    token_ = (*grant)["access_token"];
    auto ws = post(fake_.url() + "/rest/v1/rpc/korvel_create_workspace", {{"p_name", "acme"}}, true);
    ASSERT_TRUE(ws && ws->is_array()) << (ws ? ws->dump() : "");
    const std::string channel = (*ws)[0]["general_channel_id"];
    auto rows = get(fake_.url() + "/rest/v1/channels?select=bucket_id&id=eq." + channel);
    ASSERT_TRUE(rows && rows->size() == 1);
    bucket_ = (*rows)[0]["bucket_id"];

    ASSERT_TRUE(set_s3_endpoint(store_, fake_.url() + "/storage/v1/s3"));
    store_.region = "local";
    store_.access_key_id = "stub";
    store_.secret = fake_.anon_key();
    store_.session_token = token_;
    store_.http = http_;
    store_.state = new_service_state();
  }

  std::optional<Json> exchange(HttpRequest request, bool as_user) {
    request.headers.push_back({"apikey", fake_.anon_key()});
    if (as_user) request.headers.push_back({"Authorization", "Bearer " + token_});
    auto r = http_->send(request);
    if (!r || r->status >= 300) return std::nullopt;
    return json::parse(r->body).value_or(Json());
  }
  std::optional<Json> post(const std::string& url, const Json& body, bool as_user = false) {
    HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, json::dump_compact(body), {}};
    return exchange(std::move(request), as_user);
  }
  std::optional<Json> get(const std::string& url) {
    return exchange(HttpRequest{"GET", url, {}, {}, {}}, true);
  }

  testing::TempDir home_;
  testing::FakeBackendProcess fake_;
  std::shared_ptr<HttpClient> http_;
  std::string token_, bucket_;
  StoreClient store_;
};

const std::string kKey = "sessions/a b~c";

TEST_F(FakeBackendS3, AcceptsSignedCreateListAbort) {
  auto created = send_s3_request(store_, "POST", bucket_, kKey, {{"uploads", ""}},
                                 {{"content-type", "application/jsonl"}}, "");
  ASSERT_TRUE(created) << created.error().text();
  auto upload = parse_create_multipart(*created);
  ASSERT_TRUE(upload) << upload.error();

  auto listed = send_s3_request(store_, "GET", bucket_, kKey, {{"uploadId", upload->upload_id}}, {}, "");
  ASSERT_TRUE(listed) << listed.error().text();
  auto parts = parse_list_parts(*listed);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_TRUE(parts->parts.empty());

  auto aborted = send_s3_request(store_, "DELETE", bucket_, kKey, {{"uploadId", upload->upload_id}}, {}, "");
  ASSERT_TRUE(aborted) << aborted.error().text();
  auto again = send_s3_request(store_, "GET", bucket_, kKey, {{"uploadId", upload->upload_id}}, {}, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fault.code, "no_such_upload");
}

TEST_F(FakeBackendS3, RefusesATamperedRequest) {
  const std::string empty = sha256_hex("");
  auto sign = [&](const std::string& key) {
    auto s = sign_s3_request(store_, "POST", bucket_, key, {{"uploads", ""}}, {}, empty);
    EXPECT_TRUE(s);
    return *s;
  };
  auto send = [&](const SignedRequest& s, const std::string& url) {
    HttpRequest request{"POST", url, {}, std::string(), {}};
    for (const auto& [name, value] : s.headers) request.headers.push_back({name, value});
    return http_->send(request);
  };
  SignedRequest good = sign(kKey);
  auto accepted = send(good, good.url);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;

  // The signature of one key sent for another.
  SignedRequest other = sign("sessions/a b~d");
  auto refused = send(other, good.url);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto error = parse_s3_error(refused->body);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "SignatureDoesNotMatch");

  // A signed header changed after signing.
  SignedRequest changed = sign(kKey);
  std::string& date = changed.headers["x-amz-date"];  // YYYYMMDDTHHMMSSZ
  date[14] = date[14] == '0' ? '1' : '0';
  auto refused_too = send(changed, changed.url);
  ASSERT_TRUE(refused_too);
  EXPECT_EQ(refused_too->status, 403);
}

// botocore's S3 signer, given the same request, time and credentials,
// writes the same Authorization value.
TEST(BotocoreCrossCheck, SameAuthorization) {
  ASSERT_EQ(::system((std::string(kPython) + " -c 'import botocore.auth' 2>/dev/null").c_str()), 0)
      << "botocore is not installed (scripts/setup.sh installs it)";
  StoreClient c;
  ASSERT_TRUE(set_s3_endpoint(c, "http://127.0.0.1:54321/storage/v1/s3"));
  c.region = "local";
  c.access_key_id = "stub";
  c.secret = "anon-secret";
  c.session_token = "tok.en";
  const std::string body =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>";
  auto s = sign_s3_request_at(c, "POST", "store-w", "sessions/a b~c", {{"uploadId", "x/y"}},
                              {{"content-type", "application/xml"}}, sha256_hex(body), 1767323045);
  ASSERT_TRUE(s);

  testing::TempDir dir(false);
  const fs::path script = dir.path() / "sign.py";
  std::FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(R"PY(import datetime, hashlib, sys
from unittest import mock
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
url, body = sys.argv[1], sys.argv[2].encode()
req = AWSRequest(method="POST", url=url, data=body, headers={
    "content-type": "application/xml", "x-amz-content-sha256": hashlib.sha256(body).hexdigest()})
fixed = datetime.datetime(2026, 1, 2, 3, 4, 5)
with mock.patch("botocore.auth.datetime") as dt:
    dt.datetime.utcnow.return_value = fixed
    dt.datetime.now.return_value = fixed.replace(tzinfo=datetime.timezone.utc)
    S3SigV4Auth(Credentials("stub", "anon-secret", "tok.en"), "s3", "local").add_auth(req)
print(req.headers["Authorization"])
)PY",
             f);
  std::fclose(f);
  const std::string cmd = std::string(kPython) + " " + script.string() + " '" + s->url + "' '" + body + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[1024] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, s->headers.at("authorization"));
}

}  // namespace
}  // namespace korvel
