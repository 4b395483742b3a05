// The JSON form of channel reports for `sync --json`.
#include "sync/report.hpp"

#include <gtest/gtest.h>

#include "backend/error_text.hpp"

namespace korvel {
namespace {

// Even an empty report emits both top-level keys; the full dump below shows which channel keys
// always appear, while skipped, retired, reclaimed and reclaim_failed appear only after they are
// set.
TEST(SyncReportJson, ConditionalKeys) {
  EXPECT_EQ(json::dump_compact(sync_report_json({}, false)), R"({"channels":[],"dry_run":false})");

  ChannelSyncReport r;
  r.channel_id = "c1";
  r.channel_name = "general";
  r.workspace_name = "acme";
  r.mirror_path = "/m/c1";
  r.downloaded = {"s.jsonl"};
  r.remaining.push_back({"s", "parked"});  // not part of the JSON
  // Keys come out in alphabetical order, and the zeroed transfer counters and empty lists are
  // present although the test never set them.
  EXPECT_EQ(
      json::dump_compact(sync_report_json({r}, true)),
      R"({"channels":[{"channel_id":"c1","channel_name":"general","download_transfer":{"client_bytes":0,)"
      R"("delta":0,"full":0,"logical_bytes":0},"downloaded":["s.jsonl"],"errors":[],"legacy_renames":[],)"
      R"("manifest_updated":false,"mirror_path":"/m/c1","missing_local":[],"up_to_date":0,)"
      R"("upload_transfer":{"client_bytes":0,"delta":0,"full":0,"logical_bytes":0},"uploaded":[],)"
      R"("workspace_name":"acme"}],"dry_run":true})");

  r.skipped = "frozen";
  r.retired = {"x"};
  r.reclaimed = 2;
  r.reclaim_failed = {"k"};
  // These optional keys are checked one by one rather than as a whole dump, so the check does not
  // depend on where they fall among the fixed keys.
  Json channel = sync_report_json({r}, false)["channels"][0];
  EXPECT_EQ(channel["skipped"], "frozen");
  EXPECT_EQ(channel["retired"], Json::array({"x"}));
  EXPECT_EQ(channel["reclaimed"], 2);
  EXPECT_EQ(channel["reclaim_failed"], Json::array({"k"}));
}

TEST(SyncReportErrors, EachLineKeepsTheClassOfItsFailureAndTheFirstIsTheChannels) {
  ChannelSyncReport r;
  // A report with no errors yet gives class "other" and no code.
  EXPECT_EQ(first_error_class(r), (ErrorClass{"other", std::nullopt}));
  // The message is taken out of the JSON body and the status is appended, giving "download s1: x
  // [code 23505] (HTTP 500)"; because it is added first, its class is the one the report returns.
  add_error(r, status_error(500, R"({"message":"x [code 23505]"})"), "download s1");
  add_error(r, CommandError::transfer(Fault{"cut", "local_io", "integrity_size"}), "materialize s2");
  // Without a context the line is the error text alone.
  add_error(r, CommandError::other("disk gone"));
  // A ready-made line carries its class explicitly instead of taking it from an error.
  add_error(r, "retired s3: no longer an active destination for this session", {"other", std::nullopt});
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "download s1: x [code 23505] (HTTP 500)", "materialize s2: cut", "disk gone",
                          "retired s3: no longer an active destination for this session"}));
  // The first error's class is returned even though the later ones differ.
  EXPECT_EQ(first_error_class(r), (ErrorClass{"http", "500"}));
}

}  // namespace
}  // namespace korvel
