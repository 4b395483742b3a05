/*
 * Tests how invitation records become states, status lines and JSON rows. It also tests
 * cmd_invite's e-mail mode against scripted backend answers. BackendTest records requests and
 * answers each one through handler.
 */
#include "admin/invitations.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"

namespace korvel {
namespace {

// A fixed current instant passed to every state call, so that expiry is judged against one value.
constexpr const char* kNow = "2026-03-01T10:00:00Z";

// Fields in order are the id, the invited e-mail, the creator, the creation time, the expiry, the
// redemption time and the revocation time. This order matches the keys expected in rows[1].
InvitationRecord invitation(std::string expires_at, std::optional<std::string> redeemed = std::nullopt,
                            std::optional<std::string> revoked = std::nullopt) {
  return {"i1",
          "dave@example.com",
          "u1",
          "2026-02-01T00:00:00Z",
          std::move(expires_at),
          std::move(redeemed),
          std::move(revoked)};
}

TEST(InvitationState, Table) {
  struct Case {
    InvitationRecord record;
    const char* state;
  } cases[] = {
      {invitation("2026-03-01T10:00:01Z"), "pending"},
      {invitation("2026-03-01T10:00:01+00:00"), "pending"},
      {invitation(kNow), "expired"},  // expiring at the current second
      {invitation("2026-03-01T10:00:00.9+00:00"), "expired"},
      {invitation(""), "expired"},
      {invitation("2027-01-01T00:00:00Z", std::nullopt, "2026-02-02T00:00:00Z"), "revoked"},
      {invitation("2026-01-01T00:00:00Z", "2026-02-02T00:00:00Z"), "redeemed"},
      {invitation("2027-01-01T00:00:00Z", "2026-02-02T00:00:00Z", "2026-02-03T00:00:00Z"), "redeemed"},
  };
  // Redeemed outranks revoked, and both outrank expiry. An invitation is pending only when its
  // expiry lies past the current second. An expiry of .9 within that second, or an empty expiry,
  // counts as expired.
  for (const auto& c : cases) EXPECT_EQ(invitation_state(c.record, kNow), c.state) << c.record.expires_at;
}

TEST(InvitationStatus, LinesAndRows) {
  InvitationRecord link = invitation("2026-03-08T10:00:00.123+00:00");
  link.id = "i2";
  link.invited_email.reset();
  Json row = {
      {"id", "i3"}, {"invited_email", "e\x1b[2J@example.com"}, {"expires_at", 5}, {"revoked_at", "R"}};
  const std::vector<InvitationRecord> records = {invitation("2026-03-08T10:00:00Z"), link,
                                                 read_invitation(row)};

  // Lines cut the expiry to whole seconds with Z, show "(link)" when no e-mail is set, and replace
  // ESC with U+FFFD. Rows keep the raw text.
  EXPECT_EQ(invitation_status(records, kNow),
            (std::vector<std::string>{"i1  pending   dave@example.com  expires 2026-03-08T10:00:00Z",
                                      "i2  pending   (link)  expires 2026-03-08T10:00:00Z",
                                      "i3  revoked   e\uFFFD[2J@example.com  expires "}));
  Json rows = invitation_rows(records, kNow);
  EXPECT_EQ(rows[1], (Json{{"created_at", "2026-02-01T00:00:00Z"},
                           {"created_by", "u1"},
                           {"expires_at", "2026-03-08T10:00:00.123+00:00"},
                           {"id", "i2"},
                           {"invited_email", nullptr},
                           {"redeemed_at", nullptr},
                           {"revoked_at", nullptr},
                           {"status", "pending"}}));
  EXPECT_EQ(rows[2]["invited_email"], "e\x1b[2J@example.com");  // JSON keeps the text as received
  EXPECT_EQ(rows[2]["created_by"], "");
}

class InviteEmailTest : public testing::BackendTest {
 protected:
  // Each test starts signed in with the fixture's credentials.
  void SetUp() override { sign_in(creds()); }

  // The e-mail mode against one scripted invite-email answer.
  Status invite(testing::Reply answer) {
    // The workspace listing gets one workspace. Every other request, including the invite-email
    // call, gets the scripted answer.
    handler = [answer](const testing::SeenRequest& r) {
      if (r.target.starts_with("/rest/v1/workspaces"))
        return testing::Reply{200, {}, R"([{"id":"w1","name":"acme"}])"};
      return answer;
    };
    cmd::Invite command;
    command.email = "dave@example.com";
    ::testing::internal::CaptureStdout();
    Status done = cmd_invite(command, std::nullopt);
    // Output is captured so that the test can check the printed text never contains the token.
    printed = ::testing::internal::GetCapturedStdout();
    return done;
  }
  std::string printed;
};

TEST_F(InviteEmailTest, AnswersOtherThanSent) {
  struct Case {
    testing::Reply answer;
    std::string error;  // empty: success
  } cases[] = {
      {{200, {}, R"({"status":"queued","accept_url":"http://a/?t=SECRET","token":"SECRET",
                    "detail":{"refresh_token":"SECRET","n":1}})"},
       R"(unexpected invite-email response status 'queued': {"detail":{"n":1},"status":"queued"})"},
      {{200, {}, "  \n"}, "unexpected invite-email response status '': null"},
      {{200, {}, "<html>"},
       "function response was not JSON\nIf the invite-email function is unavailable, run `korvel invite --link` in a plain terminal for a shareable URL."},
      {{403, {}, R"({"message":"not a member"})"},
       "not a member (HTTP 403)\nIf the invite-email function is unavailable, run `korvel invite --link` in a plain terminal for a shareable URL."},
      {{200, {}, R"({"status":"not_sent","accept_url":"http://a/?t=SECRET"})"}, ""},
  };
  // Any status other than the one accepted yields an Api error. The echoed body drops accept_url,
  // token and refresh_token. Non-JSON answers and HTTP failures add the --link hint. "not_sent"
  // succeeds but prints that the e-mail could not be sent.
  for (const auto& c : cases) {
    Status done = invite(c.answer);
    EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().text();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::Api);
    EXPECT_EQ(done.error().text(), c.error);
  }
  // Standard output is not a terminal here: the link is never printed.
  EXPECT_NE(printed.find("Couldn't email dave@example.com right now"), std::string::npos);
}

}  // namespace
}  // namespace korvel
