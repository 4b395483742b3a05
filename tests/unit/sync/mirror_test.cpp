// Mirror file names, channel manifests and the safe removal of a channel's
// mirror.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "sync/manifest.hpp"
#include "sync/mirror_dir.hpp"
#include "sync/mirror_names.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

// Directory of golden files, fixed at build time by a compile definition. The manifest test
// compares against a file here, or rewrites that file when update_golden() is on.
const fs::path kMirrorData = KORVEL_TESTDATA_DIR;

// Builds a linked row whose owner is the same in every case, so only the client, the vendor id and
// the optional creation time differ between cases.
LinkedSession row_of(std::string id, std::string client, std::string vendor,
                     std::optional<std::string> created_at = std::nullopt) {
  LinkedSession r{safe_id(id)};
  r.owner_user_id = "u-ann";
  r.client = std::move(client);
  r.vendor_session_id = std::move(vendor);
  r.created_at = std::move(created_at);
  return r;
}

// Each case gives the session's start time, an optional linked row and the session id, and expects
// the name shaped stamp__client__id.jsonl. For example, "2025-01-07T09:30:15Z" becomes the stamp
// "20250107T093015Z" once its dashes and colons are dropped, and "abc/def" becomes "abc-def". A
// start with fractional seconds, or a creation time such as "yesterday", yields the all-zero
// stamp. Without a row, the client part is "unknown" and the id itself is used.
TEST(MirrorFileName, StampClientAndIdParts) {
  struct Case {
    std::optional<std::string> started_at;
    std::optional<LinkedSession> row;
    std::string id;
    std::string name;
  } cases[] = {
      {"2025-01-07T09:30:15Z", row_of("s", "codex", "abc/def"), "s",
       "20250107T093015Z__codex__abc-def.jsonl"},
      {"2025-01-07T09:30:15.123Z", row_of("s", "codex", "v"), "s", "00000000T000000Z__codex__v.jsonl"},
      {std::nullopt, std::nullopt, "a b.c_d-\xc3\xa9", "00000000T000000Z__unknown__a-b.c_d--.jsonl"},
      {std::nullopt, row_of("s", "claude-code", "v", "2025-06-01T09:59:00+00:00"), "s",
       "20250601T095900Z__claude-code__v.jsonl"},
      {std::nullopt, row_of("s", "claude-code", "v", "yesterday"), "s",
       "00000000T000000Z__claude-code__v.jsonl"},
      // A peer's row never puts a path into the name.
      {"2025-01-07T09:30:15Z", row_of("s", "../../x", "../../y"), "s",
       "20250107T093015Z__..-..-x__..-..-y.jsonl"},
      {"2025-01-07T09:30:15Z", row_of("s", "a/b", "\xff."), "s", "20250107T093015Z__a-b__-..jsonl"},
  };
  // The streamed id only labels a failing case. It is not part of the comparison.
  for (const Case& c : cases) {
    SessionFacts facts;
    facts.started_at = c.started_at;
    // A null row pointer stands for no linked row. The first half of the returned pair is the
    // completed facts, which this loop ignores.
    auto [completed, name] = mirror_file_name(facts, c.row ? &*c.row : nullptr, c.id);
    EXPECT_EQ(name, c.name) << c.id;
  }

  // Completed facts: start from the row, last activity from the start.
  LinkedSession row = row_of("s", "codex", "v", "2025-06-01T09:59:00.250+00:00");
  // With empty facts, the row's creation time fills in the start: "2025-06-01T09:59:00.250+00:00"
  // gives "2025-06-01T09:59:00Z" with the fraction dropped and the offset written as Z. The last
  // activity is then copied from that start.
  auto [facts, name] = mirror_file_name(SessionFacts{}, &row, "s");
  EXPECT_EQ(facts.started_at, "2025-06-01T09:59:00Z");
  EXPECT_EQ(facts.last_activity_at, "2025-06-01T09:59:00Z");
  SessionFacts later;
  later.started_at = "2025-01-01T00:00:00Z";
  later.last_activity_at = "2025-01-02T00:00:00Z";
  // Facts that already carry both times come back unchanged, so the row's creation time is
  // ignored.
  EXPECT_EQ(mirror_file_name(later, &row, "s").first, later);
}

// A link in channel c1 of workspace w1 with frozen_at set. With no other timestamps, the
// manifest's state word is "frozen".
SessionLink link_of() {
  SessionLink link{safe_id("c1"), "general", safe_id("w1")};
  link.workspace_name = "acme";
  link.created_at = "2025-05-01T08:00:00+00:00";
  link.frozen_at = "2025-06-02T00:00:00Z";
  return link;
}

// The manifest as written, with the test's directory written as <dir>.
std::string manifest_text(const fs::path& dir) {
  // Each match is replaced, and the next search starts again from the front. The loop still ends,
  // because "<dir>" holds no path separator and so can never contain the directory's path.
  std::string text = slurp(dir / "channel.json");
  for (auto at = text.find(dir.string()); at != std::string::npos; at = text.find(dir.string()))
    text.replace(at, dir.string().size(), "<dir>");
  return text;
}

// Walks the parsed document and requires every object's keys to be in strictly increasing order at
// every depth. Because the previous key starts empty, an empty key also fails.
void expect_sorted_keys(const OrderedJson& value) {
  if (value.is_object()) {
    std::string previous;
    for (auto& [key, member] : value.items()) {
      EXPECT_LT(previous, key);
      previous = key;
      expect_sorted_keys(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) expect_sorted_keys(element);
  }
}

TEST(ChannelManifest, GoldenWithSortedKeys) {
  // The ".jsonl" entry created as a directory is the mirror file named by the second object state.
  // The golden text records how the manifest reports that entry.
  TempDir tmp(false);
  const fs::path dir = tmp.path() / "mirror" / "c1";
  put(dir / "20250601T095900Z__claude-code__ann-s1.jsonl", "{}\n");
  fs::create_directories(dir / "dir-named-like-a-file.jsonl");

  SyncState state;
  state.version = kSyncStateVersion;
  ObjectState a;
  a.etag = "g1:2:ab";
  a.size = 3;
  a.mirror_file = "20250601T095900Z__claude-code__ann-s1.jsonl";
  SessionFacts facts;
  facts.started_at = "2025-06-01T09:59:00Z";
  facts.last_activity_at = "2025-06-01T10:42:00Z";
  facts.size_bytes = 5602;
  facts.record_count = 18;
  facts.source_title = "Caf\xc3\xa9 notes";
  facts.environment = Environment{"/Users/ana/src/app", std::nullopt, "main", std::nullopt};
  a.facts = facts;
  // Object states are keyed by the store path "sessions/<id>.jsonl". "s-a" has a real mirror file
  // and facts; "s-c" keeps a's etag and size but has no facts.
  state.objects["sessions/s-a.jsonl"] = a;
  ObjectState gone = a;
  gone.mirror_file = "dir-named-like-a-file.jsonl";
  gone.facts.reset();
  state.objects["sessions/s-c.jsonl"] = gone;

  // Row s-a matches an object, s-b has no object and an unparseable creation time, and s-c is
  // unlinked, with a fractional unlink time and a transcript path.
  std::vector<LinkedSession> rows = {row_of("s-a", "claude-code", "ann-s1", "2025-06-01T09:58:00+00:00"),
                                     row_of("s-b", "codex", "bob-s2", "not a time"),
                                     row_of("s-c", "codex", "cy-s3")};
  rows[2].unlinked_at = "2025-06-03T12:00:00.5+00:00";
  rows[2].transcript_path = "/home/cy/t.jsonl";

  Json manifest = build_channel_manifest(link_of(), rows, dir, state);
  // Before it is stamped, the manifest has a null sync time and no update time at all.
  EXPECT_TRUE(manifest["synced_at_unix"].is_null());
  EXPECT_FALSE(manifest.contains("updated_at_unix"));
  // Passing true marks this stamp as a sync at 1717236500.5. The stamp writes both channel.json
  // and the state file with mode 0600, and the state file holds exactly encode_sync_state's text.
  ASSERT_TRUE(stamp_channel_json(dir, sync_state_path(dir), state, manifest, true, 1717236500.5));
  EXPECT_EQ(testing::mode_of(dir / "channel.json"), 0600);
  EXPECT_EQ(testing::mode_of(dir / ".sync-state.json"), 0600);
  EXPECT_EQ(slurp(dir / ".sync-state.json"), encode_sync_state(state));

  const std::string golden_path = (kMirrorData / "channel_manifest.golden.json").string();
  // When update_golden() is on, the golden file is rewritten from this run, so the comparison
  // after it passes trivially.
  if (testing::update_golden()) put(golden_path, manifest_text(dir));
  EXPECT_EQ(manifest_text(dir), slurp(golden_path));
  // The file is parsed in ordered form, so the key check sees the keys in the order they were
  // written rather than re-sorted.
  expect_sorted_keys(*json::parse_ordered(slurp(dir / "channel.json")));

  // A later stamp keeps the sync time unless it syncs; a fresh one has none.
  ASSERT_TRUE(stamp_channel_json(dir, sync_state_path(dir), state, manifest, false, 1717236600));
  Json again = *json::parse(slurp(dir / "channel.json"));
  EXPECT_EQ(again["synced_at_unix"], 1717236500.5);
  EXPECT_EQ(again["updated_at_unix"], 1717236600.0);
  const fs::path fresh = tmp.path() / "mirror" / "c2";
  // c2 has no earlier channel.json, so even with the same state the sync time stays null.
  ASSERT_TRUE(stamp_channel_json(fresh, sync_state_path(fresh), state, manifest, false, 5));
  EXPECT_TRUE((*json::parse(slurp(fresh / "channel.json")))["synced_at_unix"].is_null());
}

TEST(ChannelManifest, StateWordsAndSyncedAt) {
  TempDir tmp;
  SessionLink link = link_of();
  // Precedence as tested: a frozen link reads "frozen"; an archive time turns it to "archived"; a
  // workspace deletion time then turns it to "deleting". With no frozen time and deleting_at
  // holding the text "null", the link reads "active".
  EXPECT_EQ(build_channel_manifest(link, {}, "d", {})["state"], "frozen");
  link.archived_at = "2025-01-01T00:00:00Z";
  EXPECT_EQ(build_channel_manifest(link, {}, "d", {})["state"], "archived");
  link.workspace_deleting_at = "2025-01-02T00:00:00Z";
  EXPECT_EQ(build_channel_manifest(link, {}, "d", {})["state"], "deleting");
  link = link_of();
  link.frozen_at.reset();
  link.deleting_at = "null";
  EXPECT_EQ(build_channel_manifest(link, {}, "d", {})["state"], "active");

  // mirror_synced_at returns only a positive number. A zero, a string or unparseable text all give
  // no time.
  for (auto [text, expected] :
       {std::pair<const char*, std::optional<double>>{R"({"synced_at_unix":12.5})", 12.5},
        {R"({"synced_at_unix":0})", std::nullopt},
        {R"({"synced_at_unix":"12"})", std::nullopt},
        {"garbage", std::nullopt}}) {
    put(channel_manifest_path(channel_mirror_dir(safe_id("c9"))), text);
    EXPECT_EQ(mirror_synced_at(safe_id("c9")), expected) << text;
  }
}

TEST(ChannelMirrorDir, RemovesWithoutFollowingLinks) {
  TempDir tmp(false);
  const fs::path root = tmp.path() / "mirror";
  put(tmp.path() / "outside.txt", "keep");
  put(tmp.path() / "outside" / "inner.txt", "keep");
  put(root / "c1" / "a.jsonl", "x");
  put(root / "c1" / ".staging" / "s1" / "download.bin", "y");
  fs::create_symlink(tmp.path() / "outside.txt", root / "c1" / "file-link");
  fs::create_symlink(tmp.path() / "outside", root / "c1" / ".staging" / "dir-link");
  fs::create_symlink(tmp.path() / "outside", root / "linked");
  put(root / "plain", "x");

  // The result is an error, or a flag telling whether a directory was removed. The links inside
  // the mirror must go, while the files they point at stay.
  auto removed = check_channel_mirror_dir(root, "c1");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(root / "c1"));
  EXPECT_EQ(slurp(tmp.path() / "outside.txt"), "keep");
  EXPECT_EQ(slurp(tmp.path() / "outside" / "inner.txt"), "keep");

  // A missing mirror is a success that reports nothing removed, not an error.
  EXPECT_EQ(check_channel_mirror_dir(root, "never-there"), false);
  // Rejected before any filesystem work: an empty id, a slash, a dot, ".." and a 65-character id.
  for (const std::string& id :
       {std::string(), std::string("a/b"), std::string("a.b"), std::string(".."), std::string(65, 'a')}) {
    auto refused = check_channel_mirror_dir(root, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "not a channel id");
  }
  // A symlinked mirror path and a regular file are refused alike. writable_mirror_dir refuses the
  // same paths with the same text.
  for (const char* id : {"linked", "plain"}) {
    auto refused = check_channel_mirror_dir(root, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "the mirror path is not a directory");
    // A sync refuses to write where the removal would refuse to remove.
    auto unwritable = writable_mirror_dir(root / id);
    ASSERT_FALSE(unwritable) << id;
    EXPECT_EQ(unwritable.error().text(), "the mirror path is not a directory");
  }
  // A missing path or a real directory is writable. The refused link is still in place, and the
  // contents of its target are unchanged.
  EXPECT_TRUE(writable_mirror_dir(root / "never-there"));
  fs::create_directories(root / "c2");
  EXPECT_TRUE(writable_mirror_dir(root / "c2"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_EQ(slurp(tmp.path() / "outside" / "inner.txt"), "keep");
}

}  // namespace
}  // namespace korvel
