// `invite`: e-mail an invitation, print a single-use accept link, list a
// workspace's invitations or revoke one. An accept URL is a credential: it
// is shown only on an interactive terminal outside an assistant session.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// One row of workspace_invitations, texts as the server sent them.
struct InvitationRecord {
  std::string id;
  std::optional<std::string> invited_email;  // absent for a link invitation
  std::string created_by;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> redeemed_at;
  std::optional<std::string> revoked_at;
};

// Runs the one mode the options choose; mode errors come before any client
// or request exists.
Status cmd_invite(const cmd::Invite& command, const OptIdentity& identity);

// Reads a row leniently: missing or non-text members are empty or absent.
InvitationRecord read_invitation(const Json& row);
// "redeemed" when redeemed; else, unless revoked, "pending" while the raw
// expires_at sorts after now_text byte by byte, otherwise "expired"; else
// "revoked".
std::string_view invitation_state(const InvitationRecord& record, std::string_view now_text);
// One text line a record: id, state padded to 9, address or "(link)", expiry.
std::vector<std::string> invitation_status(std::span<const InvitationRecord> records,
                                           std::string_view now_text);
// One JSON row a record, texts as received and the state under "status".
Json invitation_rows(std::span<const InvitationRecord> records, std::string_view now_text);

}  // namespace korvel
