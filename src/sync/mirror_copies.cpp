/*
 * Looks for another local mirror of the same workspace that already holds a session's object, so a
 * download can reuse it. scan_mirror_copies walks the mirror root, the workspace export directory
 * and the own directory's parent. It reads each candidate's manifest and sync state and builds a
 * MirrorCopy through local_copy_of. A copy whose size and hash match is returned at once;
 * otherwise the partial copy of the same generation with the most segments is kept.
 */
#include "sync/mirror_copies.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "sync/manifest.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

bool same_dir(const fs::path& a, const fs::path& b) {
  // Compares the paths as text only, without resolving links.
  return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::optional<MirrorCopy> local_copy_of(const fs::path& dir, const ObjectState& object) {
  auto file = recorded_mirror_file(object);
  if (!file) return std::nullopt;
  return MirrorCopy{object.etag, object.sha256, object.size, object.layout.segments, object.layout.generation,
                    dir / *file};
}

bool copy_matches(const std::optional<MirrorCopy>& copy, std::uint64_t size, const std::string& sha256) {
  // A copy without a recorded hash never matches.
  return copy && copy->size == size && copy->sha256 && *copy->sha256 == sha256;
}

std::optional<MirrorCopy> scan_mirror_copies(const SafeId& workspace_id, const fs::path& own_dir,
                                             const SafeId& session_id, const DownloadJob& wanted) {
  std::vector<fs::path> roots = {mirror_root(), workspace_export_dir(workspace_id)};
  if (own_dir.has_parent_path()) roots.push_back(own_dir.parent_path());
  // Sorting and removing duplicates means a root is visited only once when two of them coincide.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  const std::string key = object_key(session_id);
  std::optional<MirrorCopy> best;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path dir = it->path();
      std::error_code entry_ec;
      // The own directory and the .store directory are skipped.
      if (!fs::is_directory(dir, entry_ec) || same_dir(dir, own_dir) || dir.filename() == ".store") continue;
      if (!mirror_holds_workspace(dir, workspace_id)) continue;
      const SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
      auto object = state.objects.find(key);
      if (object == state.objects.end()) continue;
      // Only a real file: a link in a mirror is never a copy.
      if (!existing_mirror_file(object->second.mirror_file, dir)) continue;
      std::optional<MirrorCopy> copy = local_copy_of(dir, object->second);
      if (copy_matches(copy, wanted.total_size, wanted.total_sha256)) return copy;
      // Among partial copies of the wanted generation, the one with more segments wins; on a tie,
      // the first found stays.
      if (copy->generation == wanted.generation && (!best || copy->segments.size() > best->segments.size()))
        best = std::move(copy);
    }
  }
  return best;
}

}  // namespace korvel
