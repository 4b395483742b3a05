// Cursors, the rotate-after rule and the transfer plan.
#include <gtest/gtest.h>

#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "sync/cursors.hpp"
#include "sync/plan.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::safe_id;

// Works on a copy, keyed by the string itself, so the caller's list is untouched.
std::vector<std::string> rotated(std::vector<std::string> items, std::string_view cursor) {
  rotate_after(items, cursor, [](const std::string& s) -> const std::string& { return s; });
  return items;
}

// Items after the first match of the cursor come first, then the rest up to and including it; no
// match or an empty cursor keeps the order.
TEST(Cursors, RotateAfterRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rotated({"a", "b", "c"}, "b"), (V{"c", "a", "b"}));
  EXPECT_EQ(rotated({"a", "b", "c"}, "a"), (V{"b", "c", "a"}));
  EXPECT_EQ(rotated({"a", "b", "c"}, "c"), (V{"a", "b", "c"}));
  EXPECT_EQ(rotated({"a", "b", "c"}, "gone"), (V{"a", "b", "c"}));
  EXPECT_EQ(rotated({"a", "b", "c"}, ""), (V{"a", "b", "c"}));
  // Only the first "b" splits the list: [b, c] is followed by [a, b].
  EXPECT_EQ(rotated({"a", "b", "b", "c"}, "b"), (V{"b", "c", "a", "b"}));
  EXPECT_EQ(rotated({}, "b"), V{});
}

TEST(Cursors, ReadAndWriteTexts) {
  EXPECT_EQ(encode_cursors({}), R"({"download_after":"","upload_after":""})");
  EXPECT_EQ(encode_cursors({"s-1", "s-2"}), R"({"download_after":"s-1","upload_after":"s-2"})");
  struct Case {
    std::optional<std::string> text;
    Cursors expected;
  } cases[] = {
      {std::nullopt, {}},
      {R"({"download_after":"x"})", {"x", ""}},
      {R"({"download_after":"x","upload_after":"y","later":1})", {"x", "y"}},
      {R"({"download_after":"x","download_after":"y"})", {}},
      {R"({"download_after":"x","upload_after":3})", {}},
      {R"(["x"])", {}},
      {"not json", {}},
  };
  // A fresh directory for each case, where nullopt means no file at all.
  for (const Case& c : cases) {
    testing::TempDir tmp(false);
    if (c.text) put(tmp.path() / ".cursors.json", *c.text);
    EXPECT_EQ(read_cursors(tmp.path()).value_or(Cursors{}), c.expected) << c.text.value_or("(no file)");
  }
}

// The state key takes the form "sessions/<id>.jsonl", the same form as the objects entries in the
// tests below.
DownloadJob job(std::string_view id, std::string tag) {
  DownloadJob j{safe_id(id)};
  j.state_key = "sessions/" + j.session_id.str() + ".jsonl";
  j.layout_tag = std::move(tag);
  return j;
}

std::vector<std::string> ids(const std::vector<LocalTranscript>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.id.str());
  return out;
}

std::vector<std::string> ids(const std::vector<DownloadJob>& list) {
  std::vector<std::string> out;
  for (const auto& j : list) out.push_back(j.session_id.str());
  return out;
}

TEST(TransferPlan, UploadsAndUpToDateLocal) {
  SyncState state;
  state.uploads["same"] = UploadState{10, 5.5, "e", "d1", {}, 0};
  state.uploads["moved"] = UploadState{10, 5.5, "e", {}, {}, 0};
  state.uploads["digest"] = UploadState{10, 5.5, "e", "d1", {}, 0};
  state.uploads["unlisted"] = UploadState{10, 5.5, "e", {}, {}, 0};
  // Size and mtime must match exactly, and when both sides carry a digest it must match too; a
  // local file without a digest passes on size and mtime alone.
  std::vector<LocalTranscript> local = {
      {safe_id("same"), "/t/same", std::nullopt, 10, 5.5},          // current (no digest to compare)
      {safe_id("moved"), "/t/moved", std::nullopt, 10, 5.5000001},  // mtime differs by any amount
      {safe_id("digest"), "/t/d", "d2", 10, 5.5},                   // digest differs
      {safe_id("unlisted"), "/t/u", std::nullopt, 10, 5.5},         // no job lists it
      {safe_id("new"), "/t/n", std::nullopt, 1, 1},
  };
  std::vector<DownloadJob> jobs = {job("same", "t"), job("moved", "t"), job("digest", "t")};
  // Uploads keep the order of the local list.
  TransferPlan plan = plan_transfers(local, jobs, state, {"x"});
  EXPECT_EQ(ids(plan.uploads), (std::vector<std::string>{"moved", "digest", "unlisted", "new"}));
  EXPECT_EQ(plan.up_to_date_local, std::vector<std::string>{"same"});
  // Sessions being uploaded from here are neither downloaded nor counted.
  EXPECT_EQ(ids(plan.downloads), std::vector<std::string>{"same"});
  EXPECT_EQ(plan.up_to_date, 0u);

  // With no jobs every local transcript uploads, even a matching one.
  EXPECT_EQ(plan_transfers(local, {}, state, {}).uploads.size(), local.size());
}

TEST(TransferPlan, DownloadsAgainstMirrorFiles) {
  SyncState state;
  // Each entry has size 1, so only the etag and the mirror file decide the outcome.
  auto object = [](std::string tag, std::optional<std::string> file) {
    ObjectState o;
    o.etag = std::move(tag);
    o.size = 1;
    o.mirror_file = std::move(file);
    return o;
  };
  state.objects["sessions/current.jsonl"] = object("t2", "c.jsonl");
  state.objects["sessions/older.jsonl"] = object("t1", "o.jsonl");
  state.objects["sessions/deleted.jsonl"] = object("t2", "gone.jsonl");
  state.objects["sessions/nofile.jsonl"] = object("t2", std::nullopt);
  state.objects["sessions/escape.jsonl"] = object("t2", "../c.jsonl");
  std::vector<DownloadJob> jobs = {job("current", "t2"), job("older", "t2"),  job("deleted", "t2"),
                                   job("nofile", "t2"),  job("escape", "t2"), job("unknown", "t2")};
  const std::unordered_set<std::string> names = {"c.jsonl", "o.jsonl", "../c.jsonl"};
  TransferPlan plan = plan_transfers({}, jobs, state, names);
  // Only current is up to date: its etag matches and its file is among the names. older has an old
  // etag, deleted and nofile have no listed file, escape downloads although "../c.jsonl" is
  // listed, and unknown has no entry.
  EXPECT_EQ(plan.up_to_date, 1u);
  EXPECT_EQ(ids(plan.downloads),
            (std::vector<std::string>{"older", "deleted", "nofile", "escape", "unknown"}));
  // No names, nothing up to date.
  EXPECT_EQ(plan_transfers({}, jobs, state, {}).up_to_date, 0u);
}

}  // namespace
}  // namespace korvel
