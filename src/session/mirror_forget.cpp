/*
 * Deletes this machine's mirror of one channel through purge_channel_mirror, which waits up to
 * kMirrorPurgeWaitSecs, and reports the outcome. The purge's boolean says whether a mirror was
 * there to remove. Its error becomes a Usage error before anything is printed.
 */
#include "session/mirror_forget.hpp"

#include "foundation/names.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "sync/purge.hpp"
#include "util/display.hpp"

namespace korvel {

Status cmd_mirror_forget(const mirror_cmd::Forget& command) {
  const std::string& id = command.channel_id;
  // true means a mirror existed and was removed; false means there was none to remove.
  auto removed = purge_channel_mirror(id, kMirrorPurgeWaitSecs);
  if (!removed)
    return std::unexpected(
        CommandError::usage("cannot remove the mirror of " + id + ": " + removed.error().text));
  // The purge refuses any id unfit for a path, so this one passes.
  auto safe = parse_channel_id(id);
  const std::string path = safe ? channel_mirror_dir(*safe).string() : std::string();
  const std::string shown = display_text(id);
  // The JSON always carries the path, including when removed is false.
  print_json_or_text(command.json,
                     *removed ? "Removed the local mirror of channel " + shown + " (" + display_text(path) +
                                    "). The next sync of a session that joined it downloads it again."
                              : "No local mirror of channel " + shown + " on this machine.",
                     Json{{"channel_id", id}, {"path", path}, {"removed", *removed}});
  return {};
}

}  // namespace korvel
