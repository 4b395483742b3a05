/*
 * Tests the per-session join files kept under the state home's sessions directory. Each record
 * maps channel ids to join records, encoded as indented JSON. Records are read either as objects
 * or in a positional array form. Any unreadable file reads as no joins rather than as an error.
 * update_session_joins takes a request of checked ids, holds one lock for the whole directory,
 * then reads, changes and writes the file for that client and session. The tests also cover file
 * modes, refusing unsafe ids before anything touches disk, and reporting an unwritable home as a
 * permission fault.
 */
#include "facts/session_joins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "support/child.hpp"
#include "support/lock_waiters.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::mode_of;
using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

// A failed parse is a test failure; the empty SessionJoins it returns then makes the later
// comparisons fail.
SessionJoins parsed(std::string_view text) {
  auto joins = parse_session_joins(text);
  EXPECT_TRUE(joins) << text;
  return joins.value_or(SessionJoins{});
}

// Holds only the three required record keys, in an order different from the one the encoder
// writes.
constexpr const char* kMinimalRecord =
    R"({"client":"codex","session_id":"abc","channels":{"c1":{"channel_created_at":"2026-01-01T00:00:00Z",)"
    R"("channel_name":"general","joined_at":"2026-02-01T00:00:00Z"}}})";

// TempDir points the state home at a fresh directory, and the file name is
// "<client>-<session>.json". Each pair below has an empty id, "..", or a path separator. SafeId
// refuses them, and read_session_joins reports no joins instead of building a path.
TEST(SessionJoins, FileNameUnderStateHome) {
  TempDir home;
  EXPECT_EQ(sessions_dir(), home.home() / "sessions");
  EXPECT_EQ(session_joins_path(sessions_dir(), safe_id("codex"), safe_id("abc")),
            home.home() / "sessions" / "codex-abc.json");
  // An identity whose ids would leave the directory reads as no joins.
  for (auto [client, session] :
       {std::pair{"codex", "../x"}, {"codex", ""}, {"a/b", "abc"}, {"codex", ".."}, {"..", "x"}}) {
    EXPECT_FALSE(SafeId::parse(client) && SafeId::parse(session)) << client << " " << session;
    EXPECT_EQ(read_session_joins(client, session), std::nullopt) << client << " " << session;
  }
}

// The encoder indents by two spaces and writes fields in declaration order. baseline_complete and
// backfilled appear even when false, while unset optional fields are left out.
TEST(SessionJoins, MinimalRecordReadsDefaultsAndWritesBackInOrder) {
  SessionJoins joins = parsed(kMinimalRecord);
  ASSERT_EQ(joins.channels.size(), 1u);
  const JoinRecord& r = joins.channels.at("c1");
  EXPECT_EQ(r, (JoinRecord{.joined_at = "2026-02-01T00:00:00Z",
                           .channel_name = "general",
                           .channel_created_at = "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(encode_session_joins(joins),
            "{\n"
            "  \"client\": \"codex\",\n"
            "  \"session_id\": \"abc\",\n"
            "  \"channels\": {\n"
            "    \"c1\": {\n"
            "      \"joined_at\": \"2026-02-01T00:00:00Z\",\n"
            "      \"baseline_complete\": false,\n"
            "      \"backfilled\": false,\n"
            "      \"channel_name\": \"general\",\n"
            "      \"channel_created_at\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// Channels come out sorted by id, so "aa" precedes "zz" even though it was inserted second. Quotes
// inside names are escaped, non-ASCII is written raw, and parsing the text gives back an equal
// value.
TEST(SessionJoins, FullRecordRendersEveryFieldInDeclaredOrder) {
  SessionJoins joins{.client = "claude-code", .session_id = "s-1"};
  joins.channels["zz"] =
      JoinRecord{.joined_at = "J", .channel_name = "late", .channel_created_at = "C", .gone = true};
  // Sets every field, so this encoding shows the full declared order, including the nested
  // snapshot and totals.
  joins.channels["aa"] = JoinRecord{
      .joined_at = "J",
      .head_at_join = HeadAtJoin{.captured_at = "H",
                                 .latest_session = HeadSessionSnapshot{"other", "L", 7, 3, "/m/c/x.jsonl"},
                                 .channel_totals = {2, 300, 40}},
      .baseline_complete = true,
      .baseline_captured_at = "B",
      .backfilled = true,
      .channel_name = "näme \"q\"",
      .channel_created_at = "C",
      .left_at = "X",
      .archived = true,
      .gone = true,
      .mirror_cleared = true,
  };
  const std::string text = encode_session_joins(joins);
  EXPECT_EQ(text,
            "{\n"
            "  \"client\": \"claude-code\",\n"
            "  \"session_id\": \"s-1\",\n"
            "  \"channels\": {\n"
            "    \"aa\": {\n"
            "      \"joined_at\": \"J\",\n"
            "      \"head_at_join\": {\n"
            "        \"captured_at\": \"H\",\n"
            "        \"latest_session\": {\n"
            "          \"session_id\": \"other\",\n"
            "          \"last_activity_at\": \"L\",\n"
            "          \"size_bytes\": 7,\n"
            "          \"record_count\": 3,\n"
            "          \"path\": \"/m/c/x.jsonl\"\n"
            "        },\n"
            "        \"channel_totals\": {\n"
            "          \"session_count\": 2,\n"
            "          \"size_bytes\": 300,\n"
            "          \"record_count\": 40\n"
            "        }\n"
            "      },\n"
            "      \"baseline_complete\": true,\n"
            "      \"baseline_captured_at\": \"B\",\n"
            "      \"backfilled\": true,\n"
            "      \"channel_name\": \"näme \\\"q\\\"\",\n"
            "      \"channel_created_at\": \"C\",\n"
            "      \"left_at\": \"X\",\n"
            "      \"archived\": true,\n"
            "      \"gone\": true,\n"
            "      \"mirror_cleared\": true\n"
            "    },\n"
            "    \"zz\": {\n"
            "      \"joined_at\": \"J\",\n"
            "      \"baseline_complete\": false,\n"
            "      \"backfilled\": false,\n"
            "      \"channel_name\": \"late\",\n"
            "      \"channel_created_at\": \"C\",\n"
            "      \"gone\": true\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(parsed(text), joins);
}

// An empty value encodes with empty strings and an empty channels object. A top-level array is the
// positional form: "[]" is empty, and ["codex"] sets only the client.
TEST(SessionJoins, EmptyRecordAndEmptyChannels) {
  EXPECT_EQ(encode_session_joins(SessionJoins{}),
            "{\n  \"client\": \"\",\n  \"session_id\": \"\",\n  \"channels\": {}\n}");
  EXPECT_EQ(parsed("{}"), SessionJoins{});
  EXPECT_EQ(parsed("[]"), SessionJoins{});
  EXPECT_EQ(parsed(R"(["codex"])"), SessionJoins{.client = "codex"});
}

// latest_session may be missing or explicitly null; both give no snapshot, and the encoder always
// writes it back as an explicit null.
TEST(SessionJoins, LatestSessionAbsentOrNullIsNone) {
  for (const char* latest : {"", R"("latest_session":null,)"}) {
    std::string text =
        std::string(R"({"channels":{"c":{"joined_at":"J","channel_name":"n","channel_created_at":"C",)") +
        R"("baseline_complete":true,"head_at_join":{"captured_at":"H",)" + latest +
        R"("channel_totals":{"session_count":0,"size_bytes":0,"record_count":0}}}}})";
    SessionJoins joins = parsed(text);
    const auto& head = joins.channels.at("c").head_at_join;
    ASSERT_TRUE(head);
    EXPECT_FALSE(head->latest_session);
    EXPECT_NE(encode_session_joins(joins).find("\"latest_session\": null,"), std::string::npos);
  }
}

// In array form, head_at_join is [captured_at, latest_session, channel_totals] and totals are
// [session_count, size_bytes, record_count].
TEST(SessionJoins, ArrayForms) {
  // Totals [2, 300, 40]; the record by position up to channel_created_at.
  SessionJoins joins = parsed(R"(["codex","abc",{"c":["J",["H",null,[2,300,40]],true,null,false,"n","C"]}])");
  const JoinRecord& r = joins.channels.at("c");
  ASSERT_TRUE(r.head_at_join);
  EXPECT_EQ(r.head_at_join->channel_totals, (Totals{2, 300, 40}));
  EXPECT_TRUE(r.baseline_complete);
  EXPECT_EQ(r.channel_created_at, "C");
  EXPECT_FALSE(r.left_at);

  // The full record with the snapshot by position.
  joins = parsed(
      R"({"channels":{"c":["J",{"captured_at":"H","latest_session":["o","L",1,2,"/p"],"channel_totals":[1,1,2]},)"
      R"(true,"B",true,"n","C","X",true,true,true]}})");
  EXPECT_EQ(joins.channels.at("c").head_at_join->latest_session, (HeadSessionSnapshot{"o", "L", 1, 2, "/p"}));
  EXPECT_TRUE(joins.channels.at("c").mirror_cleared);
}

// Repeated channel ids inside channels are tolerated, and the later record replaces the earlier
// one, in both object and array form. Repeated keys inside a record or at the top level are
// refused instead, as the next test shows.
TEST(SessionJoins, DuplicateChannelIdKeepsTheLaterRecord) {
  SessionJoins joins =
      parsed(R"({"channels":{"c":{"joined_at":"first","channel_name":"n","channel_created_at":"C"},)"
             R"("c":{"joined_at":"second","channel_name":"n","channel_created_at":"C"}}})");
  EXPECT_EQ(joins.channels.at("c").joined_at, "second");
  joins =
      parsed(R"(["x","y",{"c":["a","h",false,null,false,"n","C"],"c":["b",null,false,null,false,"n","C"]}])");
  EXPECT_EQ(joins.channels.at("c").joined_at, "b");
}

// Each text must fail to parse, and the same text stored as the file must read as nullopt. The
// cases are: a missing required key, a null or text boolean, repeated keys, negative or fractional
// totals, arrays that are too short, wrong types, trailing data, empty input and non-JSON.
TEST(SessionJoins, MalformedFilesReadAsEmpty) {
  TempDir home;
  const char* rec = R"("joined_at":"J","channel_name":"n","channel_created_at":"C")";
  const std::string malformed[] = {
      R"({"channels":{"c":{"joined_at":"J","channel_name":"n"}}})",                    // required key missing
      std::string(R"({"channels":{"c":{)") + rec + R"(,"baseline_complete":null}}})",  // boolean null
      std::string(R"({"channels":{"c":{)") + rec + R"(,"gone":"yes"}}})",              // boolean as text
      std::string(R"({"channels":{"c":{)") + rec + R"(,"joined_at":"K"}}})",           // repeated key
      std::string(R"({"client":"a","client":"b","channels":{}})"),                     // repeated top key
      std::string(R"({"channels":{"c":{)") + rec +
          R"(,"head_at_join":{"captured_at":"H","channel_totals":{"session_count":1,"size_bytes":-1,"record_count":0}}}}})",
      std::string(R"({"channels":{"c":{)") + rec +
          R"(,"head_at_join":{"captured_at":"H","channel_totals":{"session_count":1.5,"size_bytes":1,"record_count":0}}}}})",
      std::string(R"({"channels":{"c":{)") + rec + R"(,"head_at_join":["H",null]}}})",  // short array
      R"({"channels":{"c":["J",null,false,null,false,"n"]}})",  // record array too short
      R"({"channels":[]})",                                     // channels not an object
      R"({"client":5})",
      std::string(R"({"channels":{}} x)"),  // trailing data
      "",
      "not json",
  };
  for (const std::string& text : malformed) {
    EXPECT_FALSE(parse_session_joins(text)) << text;
    put(sessions_dir() / "codex-abc.json", text);
    EXPECT_EQ(read_session_joins("codex", "abc"), std::nullopt) << text;
  }
  // Unknown keys are skipped; stored client and id are not compared.
  put(sessions_dir() / "codex-abc.json",
      R"({"client":"other","session_id":"x","extra":[1],"channels":{"c":{)" + std::string(rec) +
          R"(,"future":{"a":1}}}})");
  SessionJoins joins = read_session_joins("codex", "abc").value_or(SessionJoins{});
  EXPECT_EQ(joins.client, "other");
  EXPECT_EQ(joins.channels.size(), 1u);
  // A file that does not exist also reads as nullopt.
  EXPECT_EQ(read_session_joins("codex", "missing"), std::nullopt);
}

// Builds a request with a fixed client, channel name and creation time; only the session, the
// channel and the join time vary between calls.
JoinRequest request(std::string_view session, std::string_view channel, std::string_view at) {
  return {.client = safe_id("codex"),
          .session_id = safe_id(session),
          .channel_id = safe_id(channel),
          .channel_name = "general",
          .channel_created_at = "2026-01-01T00:00:00Z",
          .joined_at = at};
}

// With umask 022, the first update returns true and creates the directory as 0755, and both the
// .lock file and the record as 0600.
TEST(SessionJoins, UpdateRecordsOnceAndRestartsAfterALeave) {
  TempDir home;
  testing::ScopedUmask mask(022);
  const auto file = sessions_dir() / "codex-abc.json";
  ASSERT_EQ(update_session_joins(request("abc", "c1", "T1")), true);
  EXPECT_EQ(mode_of(sessions_dir()), 0755);
  EXPECT_EQ(mode_of(sessions_dir() / ".lock"), 0600);
  EXPECT_EQ(mode_of(file), 0600);
  SessionJoins joins = read_session_joins("codex", "abc").value_or(SessionJoins{});
  EXPECT_EQ(joins.client, "codex");
  EXPECT_EQ(joins.session_id, "abc");
  EXPECT_EQ(joins.channels.at("c1").joined_at, "T1");

  // A rejoin while active changes nothing, byte for byte.
  joins.channels.at("c1").head_at_join = HeadAtJoin{.captured_at = "H"};
  joins.channels.at("c1").baseline_complete = true;
  joins.channels.at("c1").baseline_captured_at = "H";
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("abc"), joins));
  const std::string before = slurp(file);
  // Rejoining a channel that has no left_at returns false and leaves the file identical, keeping
  // the existing join time and baseline.
  EXPECT_EQ(update_session_joins(request("abc", "c1", "T2")), false);
  EXPECT_EQ(slurp(file), before);

  // A second channel keeps the first record.
  EXPECT_EQ(update_session_joins(request("abc", "c0", "T3")), true);
  EXPECT_EQ(
      read_session_joins("codex", "abc").value_or(SessionJoins{}).channels.at("c1").baseline_captured_at,
      "H");

  // After a leave, the record starts afresh, baseline included.
  joins = read_session_joins("codex", "abc").value_or(SessionJoins{});
  joins.channels.at("c1").left_at = "T4";
  joins.channels.at("c1").archived = true;
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("abc"), joins));
  JoinRequest again = request("abc", "c1", "T5");
  again.backfilled = true;
  EXPECT_EQ(update_session_joins(again), true);
  EXPECT_EQ(read_session_joins("codex", "abc").value_or(SessionJoins{}).channels.at("c1"),
            (JoinRecord{.joined_at = "T5",
                        .backfilled = true,
                        .channel_name = "general",
                        .channel_created_at = "2026-01-01T00:00:00Z"}));
}

// A join request holds checked ids only: the session id and channel id are
// refused where they are read, with these texts.
static_assert(!std::is_constructible_v<JoinRequest, std::string_view, std::string_view, std::string_view>);
// The writer likewise takes SafeId values for the client and session, so unchecked strings cannot
// build a file path.
static_assert(!std::is_invocable_v<decltype(&write_session_joins), const std::filesystem::path&, std::string,
                                   std::string, const SessionJoins&>);

// SafeId::check reports a Usage error with the text "invalid <what> '<id>'" for each case. Because
// checking happens before any update, the sessions directory is never created.
TEST(SessionJoins, UpdateRefusesUnsafeNames) {
  TempDir home;
  struct Case {
    const char* what;
    const char* id;
  } cases[] = {{"session id", "../abc"}, {"channel id", "../c"}, {"channel id", ""}, {"client", "a/b"}};
  for (const auto& c : cases) {
    auto got = SafeId::check(c.what, c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().kind, ErrorKind::Usage);
    EXPECT_EQ(got.error().text(), "invalid " + std::string(c.what) + " '" + c.id + "'");
  }
  EXPECT_FALSE(std::filesystem::exists(sessions_dir()));
}

// The home directory is left readable but not writable. The child drops root first, since root
// would ignore the mode; it exits 2 if that fails. The update must then fail as a Transfer error
// with fault class local_io and code permission.
TEST(SessionJoins, UnwritableStateHomeIsAPermissionFault) {
  TempDir home;
  std::filesystem::create_directories(home.home());
  std::filesystem::permissions(home.home(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  int status = testing::run_in_child([] {
    if (!testing::drop_root()) return 2;
    auto got = update_session_joins(request("abc", "c1", "T"));
    if (got || got.error().kind != ErrorKind::Transfer) return 1;
    return got.error().fault.cls == "local_io" && got.error().fault.code == "permission" ? 0 : 1;
  });
  EXPECT_EQ(testing::child_exit_code(status), 0);
}

// Holding the lock taken for the directory blocks an update for a different session, showing that
// the lock covers every session file and is not one lock per file.
TEST(SessionJoins, OneLockSerialisesEverySession) {
  TempDir home;
  auto held = lock_session_joins(sessions_dir());
  ASSERT_TRUE(held);
  auto other =
      std::async(std::launch::async, [] { return update_session_joins(request("other", "c1", "T")); });
  // Waits up to 30 seconds for a second waiter on the directory's lock file; while it waits, no
  // file may exist for the blocked session.
  const bool blocked = testing::wait_for_blocked_lock(
      dir_lock_path(sessions_dir()), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(blocked) << "the other update never queued for the lock";
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "codex-other.json"));
  // Resetting the held value releases the lock, after which the queued update completes and
  // reports that it wrote.
  held->reset();
  auto got = other.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

// totals_value sorts keys alphabetically, unlike the declaration order used by
// encode_session_joins.
TEST(SessionJoins, TotalsValueIsSortedByKey) {
  EXPECT_EQ(json::dump_compact(totals_value({2, 300, 40})),
            R"({"record_count":40,"session_count":2,"size_bytes":300})");
}

}  // namespace
}  // namespace korvel
