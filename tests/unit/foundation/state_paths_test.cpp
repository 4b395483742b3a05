/*
 * Pins where each file lives under the state home, so a rename or move breaks a test here first.
 * The static_asserts check at compile time that every builder placing an id into a path accepts
 * only a SafeId, not std::string, string_view or a C string. Builders that also take a base
 * StatePath must refuse raw ids too. The table test sets KORVEL_HOME to /s and compares each
 * builder's result with the literal path it must produce.
 */
#include "foundation/state_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "support/safe_id.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::safe_id;
using testing::ScopedEnv;

// The builders that put an id into a path take a SafeId and nothing else.
static_assert(!std::is_invocable_v<decltype(&channel_mirror_dir), std::string>);
static_assert(!std::is_invocable_v<decltype(&channel_mirror_dir), std::string_view>);
static_assert(std::is_invocable_v<decltype(&channel_mirror_dir), const SafeId&>);
// A const char* id is refused as well as std::string and string_view.
static_assert(!std::is_invocable_v<decltype(&workspace_store_dir), const char*>);
// Builders taking a base StatePath still require a SafeId for each id part.
static_assert(!std::is_invocable_v<decltype(&staging_dir), const StatePath&, std::string>);
static_assert(
    !std::is_invocable_v<decltype(&session_joins_path), const StatePath&, std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&channel_lifecycle_path), std::string_view>);
static_assert(!std::is_invocable_v<decltype(&channel_lock_path), std::string>);
static_assert(
    !std::is_invocable_v<decltype(&trigger_record_path), const StatePath&, std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&trigger_lock_path), const StatePath&, const char*, const char*>);
static_assert(!std::is_invocable_v<decltype(&pending_marker_path), const StatePath&, std::string_view,
                                   std::string_view>);
// Both two-id builders under the metrics directory refuse plain strings.
static_assert(!std::is_invocable_v<decltype(&served_maps_path), std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&scan_cursor_path), std::string_view, std::string_view>);

// The whole map of the state home, spelled out, so a moved file shows here.
TEST(StatePaths, EveryPathUnderTheHome) {
  // With KORVEL_HOME at /s, every builder yields an absolute, predictable path.
  ScopedEnv kh("KORVEL_HOME", "/s");
  // The channel and staging bases are literal paths, so the per-channel and per-session builders
  // are checked without depending on the builders that make those bases.
  const StatePath channel = "/s/mirror/c1";
  const StatePath staging = "/s/mirror/c1/.staging/sess-1";
  const SafeId c1 = safe_id("c1"), sess = safe_id("sess-1");
  // Patterns in the table: two ids join with a dash (codex-abc), and a lock kept beside data
  // starts with a dot. Every log, and the metrics outbox, shares a .sync-log.lock in its own
  // directory, and rotation adds .1 to the full name. lifecycle_dir and admission_lock_path also
  // accept an explicit home, shown with /other.
  struct Case {
    StatePath got;
    const char* expected;
  } cases[] = {
      {config_path(), "/s/config.json"},
      {credentials_path(), "/s/credentials.json"},
      {cooldown_path(), "/s/cooldown.json"},
      {installation_path(), "/s/installation.json"},
      {activation_path(), "/s/activation.json"},
      {sync_lock_holder_path(), "/s/sync.lock.holder.json"},
      {sessions_dir(), "/s/sessions"},
      {session_joins_path(sessions_dir(), safe_id("codex"), safe_id("abc")), "/s/sessions/codex-abc.json"},
      {hook_sync_dir(), "/s/hook-sync"},
      {trigger_record_path(hook_sync_dir(), safe_id("codex"), safe_id("abc")), "/s/hook-sync/codex-abc.json"},
      {trigger_lock_path(hook_sync_dir(), safe_id("codex"), safe_id("abc")), "/s/hook-sync/.codex-abc.lock"},
      {pending_markers_dir(hook_sync_dir()), "/s/hook-sync/pending"},
      {pending_marker_path(hook_sync_dir(), safe_id("codex"), safe_id("abc")),
       "/s/hook-sync/pending/codex-abc"},
      {pending_index_path(hook_sync_dir()), "/s/hook-sync/pending/.indexed"},
      {lifecycle_dir(), "/s/lifecycle"},
      {lifecycle_dir("/other"), "/other/lifecycle"},
      {reset_marker_path(), "/s/lifecycle/reset.json"},
      {admission_lock_path("/other"), "/other/lifecycle/admission.lock"},
      {invocation_lock_path(), "/s/lifecycle/invocation.lock"},
      {lifecycle_id_path(), "/s/lifecycle/id.json"},
      {lifecycle_mint_path(42, "ab12"), "/s/lifecycle/mint-42-ab12"},
      {channel_lifecycles_dir(), "/s/lifecycle/channels"},
      {channel_lifecycle_path(c1), "/s/lifecycle/channels/c1.json"},
      {lock_path("config"), "/s/locks/config.lock"},
      {config_lock_path(), "/s/locks/config.lock"},
      {credentials_lock_path(), "/s/locks/credentials.lock"},
      {cooldown_lock_path(), "/s/locks/cooldown.lock"},
      {installation_lock_path(), "/s/locks/installation.lock"},
      {activation_lock_path(), "/s/locks/activation.lock"},
      {channel_lock_path(c1), "/s/locks/channel-c1.lock"},
      {transfer_slot_path(3), "/s/locks/slots/slot-3"},
      {sync_lock_path(), "/s/sync.lock"},
      {dir_lock_path(sessions_dir()), "/s/sessions/.lock"},
      {sync_log_path(), "/s/log/sync.jsonl"},
      {doorway_log_path(), "/s/log/doorway.jsonl"},
      {cli_log_path(), "/s/log/cli.jsonl"},
      {log_lock_path(cli_log_path()), "/s/log/.sync-log.lock"},
      {rotated_jsonl_path(sync_log_path()), "/s/log/sync.jsonl.1"},
      {metrics_log_path(), "/s/log/metrics.jsonl"},
      {metrics_dir(), "/s/metrics"},
      {outbox_path(), "/s/metrics/outbox.jsonl"},
      {rotated_jsonl_path(outbox_path()), "/s/metrics/outbox.jsonl.1"},
      {log_lock_path(outbox_path()), "/s/metrics/.sync-log.lock"},
      {cursor_path(), "/s/metrics/cursor.json"},
      {dir_lock_path(metrics_dir()), "/s/metrics/.lock"},
      {served_maps_path(safe_id("codex"), safe_id("abc")), "/s/metrics/maps/codex-abc.json"},
      {dir_lock_path(served_maps_dir()), "/s/metrics/maps/.lock"},
      {scan_cursor_path(safe_id("claude-code"), safe_id("abc")), "/s/metrics/scan/claude-code-abc.json"},
      {dir_lock_path(scan_cursors_dir()), "/s/metrics/scan/.lock"},
      {mirror_root(), "/s/mirror"},
      {channel_mirror_dir(c1), "/s/mirror/c1"},
      {channel_manifest_path(channel), "/s/mirror/c1/channel.json"},
      {channel_health_path(channel), "/s/mirror/c1/.health.json"},
      {workspace_store_dir(safe_id("w1")), "/s/mirror/.store/w1"},
      {staging_dir(channel, sess), "/s/mirror/c1/.staging/sess-1"},
      {checkpoint_path(staging), "/s/mirror/c1/.staging/sess-1/download.json"},
      {staged_data_path(staging), "/s/mirror/c1/.staging/sess-1/download.bin"},
      {obligation_path(staging), "/s/mirror/c1/.staging/sess-1/upload.json"},
  };
  // Each row compares as a StatePath, so a moved file fails here with both paths printed.
  for (const auto& c : cases) EXPECT_EQ(c.got, StatePath(c.expected));
}

}  // namespace
}  // namespace korvel
