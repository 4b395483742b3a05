/*
 * Tests the pieces of the doctor report: login, mirror totals, publication states, the last tick,
 * executables found on PATH and in client settings, the outbox backlog, secret redaction, and the
 * text rows built from a report. Each piece gets files created under a temporary home, or JSON
 * built inline, and is compared with exact values.
 */
#include "reports/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "reports/doctor_executables.hpp"
#include "reports/doctor_facts.hpp"
#include "reports/doctor_report.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(DoctorLogin, TokenExpiry) {
  // No credentials give only signed_in false.
  EXPECT_EQ(login_json(std::nullopt, 1000, 1000), (Json{{"signed_in", false}}));
  struct Case {
    double expires_in;
    Json secs;
    bool expired;
  };
  // With both clock arguments at 1000, a token with 30 seconds left already counts as expired
  // while 61 does not. -2.5 seconds is reported as -3.0, rounded down, and always as a float.
  for (const Case& c : {Case{30, 30.0, true}, Case{61, 61.0, false}, Case{-2.5, -3.0, true}}) {
    Credentials creds{"secret-access", "secret-refresh", 1000 + c.expires_in, "u-1", "a@example.com"};
    const Json login = login_json(creds, 1000, 1000);
    EXPECT_EQ(login, (Json{{"email", "a@example.com"},
                           {"signed_in", true},
                           {"token_expired", c.expired},
                           {"token_expires_in_secs", c.secs},
                           {"user_id", "u-1"}}))
        << c.expires_in;
    EXPECT_TRUE(login["token_expires_in_secs"].is_number_float());
  }
}

TEST(DoctorMirror, CountsFilesChannelsAndHealth) {
  TempDir dir;
  const fs::path mirror = dir.path() / "mirror";
  put(mirror / ".store" / "w-1" / ".sync-state.json", "{}");
  put(mirror / "c-1" / "a", "12345");
  put(mirror / "c-1" / "b", "123");
  put(mirror / "c-2" / ".health.json",
      R"({"version":1,"last_attempt_unix":5,"last_progress_unix":0,"last_clean_unix":0,"sessions_complete":0,)"
      R"("sessions_incomplete":2,"consecutive_failures":0,"same_cause_failures":0,"parked":0})");
  put(dir.path() / "big", std::string(4096, 'x'));
  fs::create_symlink(dir.path() / "big", mirror / "c-1" / "link");
  fs::create_symlink(mirror / "c-2", mirror / "c-3");

  const MirrorTotals totals = mirror_totals(mirror);
  // Only regular files count, so the link to the 4096-byte file adds nothing: bytes are 2 + 5 + 3
  // plus the health file's size.
  EXPECT_EQ(totals.files, 4u);  // .sync-state.json, a, b, .health.json
  EXPECT_EQ(totals.bytes, 2 + 5 + 3 + fs::file_size(mirror / "c-2" / ".health.json"));
  // Each top-level directory counts as a channel, the .store directory and the link to a directory
  // included.
  EXPECT_EQ(totals.channels, 4u);  // .store, c-1, c-2 and the link to c-2
  ASSERT_EQ(totals.health.size(), 2u);
  // The one health file is read under c-2 and again through the c-3 link, giving two entries, each
  // persistent.
  EXPECT_EQ(totals.persistent, 2u);
  EXPECT_EQ(totals.health[0]["health"]["persistent"], true);

  // A missing mirror gives zero for every total instead of failing.
  const MirrorTotals none = mirror_totals(dir.path() / "missing");
  EXPECT_EQ((std::vector{none.files, none.bytes, none.channels, none.persistent}),
            (std::vector<std::uint64_t>(4, 0)));
}

TEST(DoctorPublication, StatesAndOrder) {
  TempDir dir;
  const fs::path state = dir.path() / "home";
  const fs::path hooks = state / "hook-sync";
  // Each session file holds one channel whose left_at is either a time or null; only a null
  // left_at leaves the session joined.
  auto joins = [&](const std::string& name, const char* left_at) {
    put(state / "sessions" / (name + ".json"),
        std::string(R"({"channels":{"c-1":{"joined_at":"2026-01-01T00:00:00Z","head_at_join":null,)") +
            R"("baseline_complete":false,"baseline_captured_at":null,"backfilled":false,"channel_name":"g",)" +
            R"("channel_created_at":"2026-01-01T00:00:00Z","left_at":)" + left_at + "}}}");
  };
  put(hooks / "codex-left.json", R"({"pending_unix":0})");
  joins("codex-left", R"("2026-01-02T00:00:00Z")");
  put(hooks / "claude-code-blocked.json",
      R"({"pending_unix":900,"last_outcome":"blocked","outcome_unix":950})");
  joins("claude-code-blocked", "null");
  put(hooks / "claude-code-failed.json", R"({"pending_unix":900,"last_outcome":"failed","retry_count":2})");
  joins("claude-code-failed", "null");
  put(hooks / "claude-code-done.json", R"({"pending_unix":0,"last_outcome":"blocked"})");
  joins("claude-code-done", "null");
  put(hooks / "codex-broken.json", "{");

  const Json pub = publication_json(hooks, 1000);
  // The session that left and the one with an unreadable file are not_joined. pending_unix 0
  // counts as published even after a blocked outcome; a nonzero pending_unix with a failed outcome
  // counts as pending.
  EXPECT_EQ(pub["by_state"], (Json{{"blocked", 1}, {"not_joined", 2}, {"pending", 1}, {"published", 1}}));
  std::vector<std::string> order;
  for (const Json& s : pub["sessions"])
    order.push_back(s["session_id"].get<std::string>() + ":" + s["state"].get<std::string>());
  // Sessions are listed by state (blocked, published, pending, not_joined) and by id within a
  // state. Each id is the file name without its client label.
  EXPECT_EQ(order, (std::vector<std::string>{"blocked:blocked", "done:published", "failed:pending",
                                             "broken:not_joined", "left:not_joined"}));
  // Ages are now minus the stamp: 1000 - 900 = 100 and 1000 - 950 = 50. A pending_unix of 0 gives
  // a null age.
  EXPECT_EQ(pub["sessions"][0]["pending_age_secs"], 100.0);
  EXPECT_EQ(pub["sessions"][0]["last_outcome_age_secs"], 50.0);
  EXPECT_EQ(pub["sessions"][2]["retry_count"], 2);
  EXPECT_TRUE(pub["sessions"][4]["pending_age_secs"].is_null());
}

TEST(DoctorReport, LastTickMembers) {
  const Json nulls{{"client", nullptr},
                   {"duration_secs", nullptr},
                   {"outcome", nullptr},
                   {"ts", nullptr},
                   {"vendor_session_id", nullptr}};
  // No event gives null. Anything else, even an array, gives exactly these five members, each null
  // where absent.
  EXPECT_TRUE(last_tick_json(std::nullopt).is_null());
  EXPECT_EQ(last_tick_json(Json::array({1, 2})), nulls);
  Json event = nulls;
  event["ts"] = 7.5;
  EXPECT_EQ(last_tick_json(Json{{"ts", 7.5}, {"event", "workspace_upload"}}), event);
  Json run = nulls;
  run["duration_secs"] = "2";
  run["outcome"] = nullptr;
  // Values pass through unchanged, the string "2" included; members outside the five are dropped.
  EXPECT_EQ(last_tick_json(Json{{"duration_secs", "2"}, {"outcome", nullptr}, {"other", 1}}), run);
}

TEST(DoctorExecutables, FirstOnPath) {
  TempDir dir(false);
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a / "korvel", "x");
  ::chmod((a / "korvel").c_str(), 0644);  // no execute bit
  fs::create_directories(b / "korvel");   // a directory
  put(c / "korvel", "x");
  ::chmod((c / "korvel").c_str(), 0755);
  // The empty entry, the file without an execute bit and the directory are all skipped; the match
  // comes back canonical.
  const std::string path = a.string() + "::" + b.string() + ":" + c.string();
  EXPECT_EQ(first_korvel_on_path(path), fs::canonical(c / "korvel").string());
  // An entry with no executable plus an empty entry finds nothing.
  EXPECT_EQ(first_korvel_on_path(a.string() + ":"), std::nullopt);
}

TEST(DoctorExecutables, Registrations) {
  TempDir dir(false);
  const fs::path home = dir.path();
  const std::string sync =
      R"({"hooks":[{"type":"command","command":"\"/Applications/K.app/korvel\" hook-sync claude-code"}]})";
  // Stop and SessionEnd carry the same command and yield one sync hook entry, with the path taken
  // from inside the quotes. The PreToolUse command has no path and yields none.
  put(home / ".claude" / "settings.json",
      R"({"hooks":{"Stop":[)" + sync + R"(],"SessionEnd":[)" + sync +
          R"(],"PreToolUse":[{"hooks":[{"type":"command","command":" hook-rewrite claude-code"}]}]}})");
  put(home / ".claude.json", R"({"mcpServers":{"korvel":{"command":"/usr/local/bin/korvel"}}})");
  // The first mcp_servers.korvel table is read past a CRLF header, a blank line and a comment. The
  // other table's command and the later table's single-quoted command add nothing.
  put(home / ".codex" / "config.toml",
      "[mcp_servers.korvel]\r\n\n# note\ncommand = \"/usr/local/bin/korvel\"\n[other]\ncommand = \"/x\"\n"
      "[mcp_servers.korvel]\ncommand = '/literal'\n");
  const std::vector<RegisteredExecutable> expected{
      {"claude-code", "sync hook", "/Applications/K.app/korvel"},
      {"claude-code", "doorway", "/usr/local/bin/korvel"},
      {"codex", "doorway", "/usr/local/bin/korvel"},
  };
  EXPECT_EQ(registered_executables(home), expected);
}

TEST(DoctorExecutables, WarningOrder) {
  TempDir dir(false);
  put(dir.path() / "other", "x");
  ExecutablesCheck check;
  check.running = "/run/korvel";
  check.installed = "/run/korvel";
  check.integrations = {{"codex", "doorway", (dir.path() / "missing").string()},
                        {"claude-code", "sync hook", (dir.path() / "other").string()}};
  // With no path_first, the first warning says no korvel is on PATH. Then come the integrations in
  // the given order: a missing path does not exist, and an existing one is not this binary.
  EXPECT_EQ(executables_warnings(check),
            (std::vector<std::string>{
                "no `korvel` is on this PATH; the integrations call the path they are registered with",
                "codex's doorway is registered with " + (dir.path() / "missing").string() +
                    ", which does not exist",
                "claude-code's sync hook is registered with " + (dir.path() / "other").string() +
                    ", not with this binary"}));
  check.path_first = "/bin/korvel";
  check.installed = "/pkg/korvel";
  check.integrations.clear();
  // running equal to installed gives no package warning. Here both path_first and installed differ
  // from running, so each gets a warning.
  EXPECT_EQ(
      executables_warnings(check),
      (std::vector<std::string>{"the first `korvel` on this PATH is /bin/korvel, not this one (/run/korvel)",
                                "this is not the installed package's tool (/pkg/korvel)"}));
}

TEST(DoctorOutbox, PendingAfterCursor) {
  TempDir dir(false);
  const fs::path outbox = dir.path() / "outbox.jsonl";
  // A missing outbox with an empty cursor has no pending events.
  EXPECT_EQ(outbox_pending_events(outbox, {}), 0u);
  // Three lines end in a newline; the fourth is unfinished and never counts.
  put(outbox, "{}\n{}\n{}\n{\"half");
  struct stat st {};
  ASSERT_EQ(::stat(outbox.c_str(), &st), 0);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  struct Case {
    Cursor cursor;
    std::uint64_t pending;
  };
  // Offset 3 on the same inode skips the first line, leaving 2. A different inode or the first
  // member "other" counts from the start, giving 3. An offset past the end gives 0.
  for (const Case& c : {Case{{"u", inode, 3}, 2}, Case{{"u", inode + 1, 3}, 3}, Case{{"u", inode, 999}, 0},
                        Case{{"other", inode, 0}, 3}})
    EXPECT_EQ(outbox_pending_events(outbox, c.cursor), c.pending) << c.cursor.inode << " " << c.cursor.offset;
}

TEST(DoctorRedaction, EveryStringAndKey) {
  const std::vector<std::string> secrets{"abcdefgh-longer", "abcdefgh"};
  const Json value{{"k abcdefgh", {"x abcdefgh-longer y", 3, nullptr, {{"n", "abcdefghabcdefgh"}}}}};
  // Keys and strings at every depth are redacted, while numbers and null are untouched. The longer
  // secret goes whole, and "abcdefghabcdefgh" holds the short one twice, giving two markers.
  EXPECT_EQ(redact_json(value, secrets),
            (Json{{"k [redacted]", {"x [redacted] y", 3, nullptr, {{"n", "[redacted][redacted]"}}}}}));
  EXPECT_EQ(redact_text("--abcdefgh--", secrets), "--[redacted]--");
}

TEST(DoctorText, NeutralRows) {
  Json report = Json::object();
  report["korvel"] = {{"executable", "/x/korvel"}};
  report["login"] = {{"signed_in", true}, {"email", 5}, {"token_expired", true}};
  report["default_workspace"] = nullptr;
  report["integrations"] = {{{"client", "codex"},
                             {"state", "integrated"},
                             {"hook", true},
                             {"sync_hook", false},
                             {"mcp", true},
                             {"skill", true},
                             {"skill_current", false},
                             {"managed", true}}};
  report["mirror"] = {
      {"channels", 0}, {"files", 0}, {"bytes", 1536}, {"health", Json::array()}, {"root", "/m"}};
  report["upgrade_guidance"] = "u";
  report["executables"] = {
      {"running", "/x/korvel"}, {"warnings", Json::array()}, {"integrations", Json::array()}};
  report["publication"] = {{"by_state", Json::object()}};
  report["last_tick"] = {{"outcome", "ok"}, {"duration_secs", 12.25}};
  report["metrics"] = {{"outbox_pending_events", 4}};
  // Without an inspection, the doorways row says the process table could not be read. A non-string
  // email prints "?", 1536 bytes print as 1.5 KB, and an absent os version prints "?".
  const auto lines = doctor_text_lines(report, {.doorways = nullptr, .os_version = std::nullopt, .now = 0});
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "korvel 0.9.4 (unknown, macos ? x86_64) at /x/korvel");
  EXPECT_EQ(lines[1], "login: signed in as ? (token expired; refreshes on the next command)");
  EXPECT_EQ(lines[2], "default workspace: none");
  // Each integration flag becomes its own phrase, in a fixed order, with a distinct wording for
  // true and for false.
  EXPECT_EQ(
      lines[3],
      "codex: integrated (identity hook present, sync hook missing, MCP registered, skill present, differs from this version's, managed by the package)");
  EXPECT_EQ(lines[4], "mirror: 0 channel(s), 0 file(s), 1.5 KB under /m");
  EXPECT_EQ(
      lines[6],
      "doorways: not inspected (the process table could not be read); nothing is known about running doorways");
  EXPECT_EQ(lines[7],
            "executables: this binary, the first `korvel` on this PATH and the package's tool are /x/korvel");
  EXPECT_EQ(lines[8], "sessions: none with trigger state on this machine");
  EXPECT_EQ(lines[9], "last tick: ok (never on this machine, 12.25s)");
}

TEST(DoctorText, DoorwayRows) {
  RunningDoorway stale{.user = "me",
                       .label = "codex",
                       .started = "Mon",
                       .program = "/old/korvel",
                       .state = DoorwayState::Stale,
                       .pid = 12};
  RunningDoorway current{.user = "me",
                         .label = "unknown",
                         .started = "Mon",
                         .program = "/k",
                         .state = DoorwayState::Current,
                         .pid = 900,
                         .holds_current_wording = false};
  DoorwayInspection inspection;
  inspection.running_doorways = std::vector{stale, current};
  const auto lines =
      doctor_text_lines(Json::object(), {.doorways = &inspection, .os_version = "15.1", .now = 0});
  const auto at =
      std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("doorways:"); });
  ASSERT_NE(at, lines.end());
  // The stale doorway counts as not on this build. Each doorway then gets a row indented by two
  // spaces, in the given order, before the executables row.
  EXPECT_TRUE(at->starts_with("doorways: 2 running, 1 not on this build (none is stopped"));
  EXPECT_EQ(at[1], "  " + describe_running_doorway(stale));
  EXPECT_TRUE(at[2].starts_with("  unknown client, pid 900: current; its client holds the wording"));
  EXPECT_TRUE(at[3].starts_with("executables: "));
}

}  // namespace
}  // namespace korvel
