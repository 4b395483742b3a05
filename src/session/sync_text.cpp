/*
 * Formats the human text of `sync`: print_sync_report makes one block per channel report. The
 * block's header counts uploaded, downloaded and up-to-date sessions and appends a summary of what
 * was left over. Indented detail lines follow for transfers, the mirror, the skip sentence,
 * retirements, reclaims, legacy renames and errors. pending_phrase and skip_sentence turn reason
 * and skip words into phrases, and unknown words pass through as they are.
 */
#include "session/sync_text.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "util/display.hpp"

namespace korvel {
namespace {

std::string_view pending_phrase(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"slots", "waiting for a transfer slot"},
      {"drain", "stopped for a purge"},
      {"staging_removed", "stopped for a purge"},
      {"locked", "held by another sync"},
      {"channel_locked", "channel locked by a purge"},
      {"budget", "time budget reached"},
      {"backoff", "retry not due yet"},
      {"cooldown", "service cooldown"},
      {"incomplete", "resumes from its checkpoint"},
      {"parked", "parked"},
  };
  for (const auto& [word, phrase] : kPhrases)
    if (word == reason) return phrase;
  // An unknown reason is shown as the word itself. "drain" and "staging_removed" map to one
  // phrase, so pending_summary merges their counts.
  return reason;
}

std::string skip_sentence(const std::string& word) {
  if (word == "frozen" || word == "archived")
    return "download-only: the channel is " + word + " (nothing uploaded)";
  if (word == "budget")
    return "not attempted in this run: the time budget was spent; the background sync continues with this channel";
  if (word == "cooldown")
    return "not attempted: the service asked for a cooldown; the background sync resumes when it ends";
  if (word == "retired")
    return "retired: the channel is gone or this account no longer belongs to it (nothing more read or written)";
  if (word == "deleting") return "skipped: the channel is being deleted (nothing read or written)";
  if (word == "draining")
    return "stopped: this channel's local copy is being removed by a purge (nothing more written)";
  if (word == "stale_lifecycle")
    return "stopped: this work was claimed before the Korvel home was purged or re-initialized (nothing written)";
  return "skipped: " + word;
}

// "   ⧖ {D} in progress or deferred ({list})" and/or "   ✗ {F} failed".
std::string pending_summary(const std::vector<RemainingSession>& remaining) {
  std::map<std::string, std::uint64_t> by_phrase;  // ordered by phrase: ties keep that order
  std::uint64_t deferred = 0, failed = 0;
  for (const RemainingSession& row : remaining) {
    // A remaining row without a reason counts as failed, not deferred.
    if (!row.reason) {
      ++failed;
      continue;
    }
    ++by_phrase[std::string(pending_phrase(*row.reason))];
    ++deferred;
  }
  std::string out;
  if (deferred > 0) {
    // The sort is by count, descending; the stable sort keeps equal counts in the map's
    // alphabetical order. For example, {parked: 2, retry not due yet: 3, time budget reached: 2}
    // becomes "3 retry not due yet, 2 parked, 2 time budget reached".
    std::vector<std::pair<std::string, std::uint64_t>> pairs(by_phrase.begin(), by_phrase.end());
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string list;
    // A single phrase is shown without its count, because the number before the parenthesis is
    // already that count.
    if (pairs.size() == 1) {
      list = pairs.front().first;
    } else {
      for (const auto& [phrase, count] : pairs) {
        if (!list.empty()) list += ", ";
        list += std::to_string(count) + " " + phrase;
      }
    }
    out += "   \u29d6 " + std::to_string(deferred) + " in progress or deferred (" + list + ")";
  }
  if (failed > 0) out += "   \u2717 " + std::to_string(failed) + " failed";
  return out;
}

std::string report_block(const ChannelSyncReport& r) {
  // Each detail goes on a new line indented two spaces, so the block never ends with a line feed.
  auto detail = [](std::string& block, const std::string& text) { block += "\n  " + text; };
  std::string block =
      "#" + display_text(r.channel_name) + "  (" + display_text(r.workspace_name) + ")  \u2191 " +
      std::to_string(r.uploaded.size()) + " uploaded   \u2193 " + std::to_string(r.downloaded.size()) +
      " downloaded   = " + std::to_string(r.up_to_date) + " up-to-date" + pending_summary(r.remaining);
  if (!r.missing_local.empty())
    block += "   (" + std::to_string(r.missing_local.size()) + " of my sessions not on this machine)";
  const TransferStats& up = r.upload_transfer;
  const TransferStats& down = r.download_transfer;
  // The transfer line appears only when either direction has nonzero logical bytes; each side
  // shows client bytes against logical bytes.
  if (up.logical_bytes != 0 || down.logical_bytes != 0)
    detail(block, "transfer: \u2191 " + std::to_string(up.delta) + " delta / " + std::to_string(up.full) +
                      " full, " + std::to_string(up.client_bytes) + " of " +
                      std::to_string(up.logical_bytes) + " bytes sent; \u2193 " + std::to_string(down.delta) +
                      " delta / " + std::to_string(down.full) + " full, " +
                      std::to_string(down.client_bytes) + " of " + std::to_string(down.logical_bytes) +
                      " bytes received");
  detail(block, "mirror: " + display_text(r.mirror_path));
  // The sentence passes through display_text because an unknown skip word is copied into it from
  // the report.
  if (r.skipped) detail(block, display_text(skip_sentence(*r.skipped)));
  if (!r.retired.empty())
    detail(block,
           "retired: " + std::to_string(r.retired.size()) + " session(s) no longer share to this channel");
  if (r.reclaimed != 0)
    detail(block, "reclaimed: " + std::to_string(r.reclaimed) + " stored object" +
                      (r.reclaimed == 1 ? "" : "s") + " no layout needs any more");
  for (const std::string& key : r.reclaim_failed) detail(block, "reclaim: " + display_text(key));
  if (!r.legacy_renames.empty())
    detail(block, "legacy mirror renames: " + std::to_string(r.legacy_renames.size()));
  for (const std::string& error : r.errors) detail(block, "error: " + display_text(error));
  // Any error, once listed, adds one closing line saying the previous manifest was kept.
  if (!r.errors.empty())
    detail(block, "manifest: previous kept (this tick had errors; last_sync_at unchanged)");
  return block;
}

}  // namespace

std::vector<std::string> print_sync_report(const std::vector<ChannelSyncReport>& reports) {
  std::vector<std::string> blocks;
  blocks.reserve(reports.size());
  // Blocks are returned unjoined, so the caller chooses the separator.
  for (const ChannelSyncReport& r : reports) blocks.push_back(report_block(r));
  return blocks;
}

}  // namespace korvel
