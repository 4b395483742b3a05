/*
 * Implements `invite`: choose_mode turns the options into one of email, link, list or revoke, and
 * cmd_invite decides once whether an accept URL may be shown before it opens a signed-in client
 * and dispatches. Revoke and list go straight to the backend, by an RPC and a select on
 * workspace_invitations. create_link asks the invitation RPC for a link invitation and prints the
 * URL built from its token. email posts to the invite-email function and, when that reports
 * "not_sent", either shows the returned accept_url or withholds it, following the earlier
 * decision. The record helpers read rows, derive each state against a "now" text, and render text
 * lines and JSON rows.
 */
#include "admin/invitations.hpp"

#include <cstdio>

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "backend/error_text.hpp"
#include "backend/operations.hpp"
#include "backend/rows.hpp"
#include "foundation/config.hpp"
#include "foundation/output.hpp"
#include "foundation/state_home.hpp"
#include "foundation/timefmt.hpp"
#include "platform/terminal.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

constexpr std::string_view kUsedAlone =
    "`--list` and `--revoke <id>` are used on their own, without an email or --link.";
constexpr std::string_view kChooseOne =
    "Choose one mode: `korvel invite <email>` to email an accept link, or `korvel invite --link` (in a plain terminal) for an accept URL you send yourself.";
constexpr std::string_view kLinkRefused =
    "`korvel invite --link` requires a plain interactive terminal: the accept URL it prints is a single-use credential, so it is refused inside an LLM session or when stdout is captured (piped, redirected, or otherwise not a TTY), where the URL could be recorded. Run it yourself in a plain terminal, or use `korvel invite <email>` so Korvel emails the link out of band from an LLM session.";
constexpr std::string_view kCredentialWarning =
    "the accept URL below is a single-use credential; anyone who obtains it can join the workspace. Share it only through a trusted channel, or prefer `korvel invite <email>` so Korvel delivers it out of band.";
constexpr std::string_view kEmailAdvice =
    "\nIf the invite-email function is unavailable, run `korvel invite --link` in a plain terminal for a shareable URL.";

enum class Mode { Email, Link, List, Revoke };

// List and revoke exclude an email and --link; when both list and revoke are set, revoke wins.
Result<Mode> choose_mode(const cmd::Invite& command) {
  if (command.list || command.revoke) {
    if (command.email || command.link) return std::unexpected(CommandError::usage(std::string(kUsedAlone)));
    return command.revoke ? Mode::Revoke : Mode::List;
  }
  // Both an email and --link, or neither, is a usage error. For example, an email with link false
  // gives 1 != 0, which passes and picks Email.
  if (command.email.has_value() == command.link)
    return std::unexpected(CommandError::usage(std::string(kChooseOne)));
  return command.link ? Mode::Link : Mode::Email;
}

// The answer without anything that would let its reader join: the accept
// URL and every member whose name mentions a token, at any depth.
Json without_credentials(Json value) {
  if (value.is_array()) {
    for (Json& element : value) element = without_credentials(std::move(element));
  } else if (value.is_object()) {
    Json kept = Json::object();
    // Drops "accept_url" and every key that contains "token" anywhere, such as "refresh_token".
    // Arrays keep their length; only object members are removed.
    for (auto& [key, member] : value.items())
      if (key != "accept_url" && key.find("token") == std::string::npos)
        kept[key] = without_credentials(std::move(member));
    return kept;
  }
  // Scalars and arrays come back as received, arrays after their elements were filtered.
  return value;
}

// Both outcomes succeed: a fresh revocation and one already done. revoked_at is normalised by
// utc_text_or_as_received and appears that way in the JSON as well as the text.
Status revoke(ApiClient& client, const std::string& id, bool json) {
  auto answer = call_rpc(client, "korvel_revoke_invitation", Json{{"p_invitation_id", id}});
  if (!answer) return std::unexpected(answer.error());
  const Json row = first_row(*answer);
  const bool already = json::get_bool(row, "already_revoked");
  const std::string revoked_at = utc_text_or_as_received(json::get_string(row, "revoked_at"));
  const std::string shown_id = display_text(id);
  const std::string at = display_text(revoked_at);
  std::string text = already
                         ? "Invitation " + shown_id + " was already revoked (at " + at + ")."
                         : "Revoked invitation " + shown_id + " (at " + at + "); its link no longer redeems.";
  print_json_or_text(json, text,
                     Json{{"already_revoked", already}, {"invitation_id", id}, {"revoked_at", revoked_at}});
  return {};
}

// Needs only the workspace argument, not the default-workspace fallback that the email and link
// modes use. Rows come newest first.
Status list(ApiClient& client, const std::optional<std::string>& workspace_arg, bool json) {
  auto workspace = resolve_workspace_arg(client, workspace_arg);
  if (!workspace) return std::unexpected(workspace.error());
  auto rows =
      select_rows(client, "workspace_invitations",
                  {{"select", "id,invited_email,created_by,created_at,expires_at,redeemed_at,revoked_at"},
                   {"workspace_id", "eq." + workspace->id},
                   {"order", "created_at.desc"}});
  if (!rows) return std::unexpected(rows.error());
  std::vector<InvitationRecord> records;
  records.reserve(rows->size());
  for (const Json& row : *rows) records.push_back(read_invitation(row));

  const std::string name = display_text(workspace->name);
  // An empty list still prints JSON with an empty "invitations" array and the workspace.
  if (records.empty()) {
    print_json_or_text(json, "No invitations in '" + name + "'.",
                       Json{{"invitations", Json::array()}, {"workspace", workspace_json(*workspace)}});
    return {};
  }
  // A single "now" text serves both the text lines and the JSON rows, so their states always
  // agree.
  const std::string now = format_utc(now_unix());
  std::string text = "Invitations in '" + name + "' (" + display_text(workspace->id) + "):";
  for (const std::string& line : invitation_status(records, now)) text += "\n  " + line;
  text += "\n  `korvel invite --revoke <id>` withdraws a pending one.";
  print_json_or_text(
      json, text,
      Json{{"invitations", invitation_rows(records, now)}, {"workspace", workspace_json(*workspace)}});
  return {};
}

// A null p_email asks for a link invitation; such a row later has no invited_email and lists as
// "(link)".
Status create_link(ApiClient& client, const WorkspaceRow& workspace, bool json) {
  auto answer = call_rpc(client, "korvel_create_invitation",
                         Json{{"p_email", nullptr}, {"p_workspace_id", workspace.id}});
  if (!answer) return std::unexpected(answer.error());
  const Json row = first_row(*answer);
  const std::string token = json::get_string(row, "token");
  // Without a token no URL can be built, so nothing is printed and the call fails as an API error.
  if (token.empty()) return std::unexpected(CommandError::api("Invitation creation returned no token."));
  const std::string invitation_id = json::get_string(row, "invitation_id");
  const std::string expires_at = json::get_string(row, "expires_at");
  const std::string url = accept_link(token);

  // The warning comes before the URL in both text and JSON output.
  print_warning(kCredentialWarning);
  print_json_or_text(
      json,
      "Single-use invitation link for '" + display_text(workspace.name) + "' (expires " +
          display_text(expires_at) +
          ").\nSend the invitee this link — it walks them through install, sign-in, and joining:\n  " + url,
      Json{{"accept_url", url},
           {"expires_at", expires_at},
           {"invitation_id", invitation_id},
           {"mode", "link"},
           {"workspace", workspace_json(workspace)}});
  return {};
}

// The invite-email exchange: null for an empty 2xx body, else its JSON.
Result<Json> send_invite_email(ApiClient& client, const std::string& email, const WorkspaceRow& workspace) {
  // A 401 refreshes the session and resends once, according to the On401 mode passed.
  auto response =
      send_request(client, "POST", client.base_url + "/functions/v1/invite-email", {},
                   Json{{"email", email}, {"workspace_id", workspace.id}}, On401::RefreshAndResend);
  if (!response) return std::unexpected(response.error());
  // Any status from 300 up, redirects included, is treated as a failure.
  if (response->status >= 300) return std::unexpected(status_error(response->status, response->body));
  // A body of nothing but spaces, tabs or line breaks is read as JSON null rather than as a parse
  // error.
  if (response->body.find_first_not_of(" \t\r\n") == std::string::npos) return Json(nullptr);
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(CommandError::api("function response was not JSON"));
  return std::move(*parsed);
}

Status email(ApiClient& client, const std::string& address, const WorkspaceRow& workspace, bool link_shown,
             bool json) {
  auto answer = send_invite_email(client, address, workspace);
  // The advice to use `--link` is appended to the original error text, and its cause is kept.
  if (!answer)
    return std::unexpected(
        CommandError::api(answer.error().text() + std::string(kEmailAdvice), cause_of(answer.error())));
  const std::string status = json::get_string(*answer, "status");
  const std::string to = display_text(address);
  Json out{
      {"email", address}, {"mode", "email"}, {"status", status}, {"workspace", workspace_json(workspace)}};
  if (status == "sent") {
    print_json_or_text(json, "Invitation emailed to " + to + " for '" + display_text(workspace.name) + "'.",
                       out);
    return {};
  }
  // Any status other than "sent" or "not_sent" fails. The whole answer goes into the message, but
  // only after without_credentials, so no token or accept URL reaches the error text.
  if (status != "not_sent") {
    return std::unexpected(
        CommandError::api("unexpected invite-email response status '" + display_text(status) +
                          "': " + display_text(json::dump_compact(without_credentials(*answer)))));
  }
  // The JSON carries the raw URL, while the text shows it through display_text.
  if (link_shown) {
    const std::string url = json::get_string(*answer, "accept_url");
    print_warning(kCredentialWarning);
    out["accept_url"] = url;
    print_json_or_text(
        json,
        "No email could be sent to " + to +
            " — but the invitation exists and is bound to their address. Send them this accept link instead:\n  " +
            display_text(url),
        std::move(out));
    return {};
  }
  // When no link may be shown, the answer's accept_url is never printed, and the JSON flags this
  // with "url_withheld".
  out["url_withheld"] = true;
  print_json_or_text(
      json,
      "Couldn't email " + to +
          " right now — the invitation exists and is bound to their address, but no link can be shown here safely. Re-run `korvel invite " +
          to + "` in a plain terminal to get a shareable accept URL.",
      std::move(out));
  return {};
}

}  // namespace

// Members are listed in InvitationRecord's field order, because the braces initialise the struct
// by position.
InvitationRecord read_invitation(const Json& row) {
  return {json::get_string(row, "id"),
          json::get_optional_string(row, "invited_email"),
          json::get_string(row, "created_by"),
          json::get_string(row, "created_at"),
          json::get_string(row, "expires_at"),
          json::get_optional_string(row, "redeemed_at"),
          json::get_optional_string(row, "revoked_at")};
}

// Redeemed wins over revoked. The comparison is byte by byte on raw text, so it orders times only
// when expires_at and now_text share one format. An expires_at equal to now_text is "expired",
// because "pending" needs it strictly greater.
std::string_view invitation_state(const InvitationRecord& record, std::string_view now_text) {
  if (record.redeemed_at) return "redeemed";
  if (!record.revoked_at) return std::string_view(record.expires_at) > now_text ? "pending" : "expired";
  return "revoked";
}

std::vector<std::string> invitation_status(std::span<const InvitationRecord> records,
                                           std::string_view now_text) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const InvitationRecord& r : records) {
    char state[16];
    // The longest state, "redeemed", has 8 characters, so "%-9s" pads every state into the 16-byte
    // buffer and the next column lines up.
    std::snprintf(state, sizeof state, "%-9s", std::string(invitation_state(r, now_text)).c_str());
    lines.push_back(display_text(r.id) + "  " + state + " " +
                    (r.invited_email ? display_text(*r.invited_email) : std::string("(link)")) +
                    "  expires " + display_text(utc_text_or_as_received(r.expires_at)));
  }
  return lines;
}

// Unlike the text lines, whose expiry is normalised, every time here is passed on exactly as
// received.
Json invitation_rows(std::span<const InvitationRecord> records, std::string_view now_text) {
  Json rows = Json::array();
  for (const InvitationRecord& r : records)
    rows.push_back(Json{{"created_at", r.created_at},
                        {"created_by", r.created_by},
                        {"expires_at", r.expires_at},
                        {"id", r.id},
                        {"invited_email", json::text_or_null(r.invited_email)},
                        {"redeemed_at", json::text_or_null(r.redeemed_at)},
                        {"revoked_at", json::text_or_null(r.revoked_at)},
                        {"status", invitation_state(r, now_text)}});
  return rows;
}

// Mode errors and the terminal check happen before any client exists, so a refused `--link` makes
// no request.
Status cmd_invite(const cmd::Invite& command, const OptIdentity& identity) {
  auto mode = choose_mode(command);
  if (!mode) return std::unexpected(mode.error());
  // Decided once: a link is shown only to a person at a plain terminal.
  const bool link_shown = stdout_is_terminal() && !identity;
  if (*mode == Mode::Link && !link_shown)
    return std::unexpected(CommandError::usage(std::string(kLinkRefused)));

  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  // Revoke needs no workspace, and list resolves its own, so both return before the default
  // workspace is read.
  if (*mode == Mode::Revoke) return revoke(*client, *command.revoke, command.json);
  if (*mode == Mode::List) return list(*client, command.workspace, command.json);

  // The named workspace, else the stored default, is resolved only for the email and link modes.
  auto workspace = resolve_workspace(*client, command.workspace, read_default_workspace());
  if (!workspace) return std::unexpected(workspace.error());
  if (*mode == Mode::Link) return create_link(*client, *workspace, command.json);
  return email(*client, *command.email, *workspace, link_shown, command.json);
}

}  // namespace korvel
