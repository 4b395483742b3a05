// `korvel mcp`: the doorway, a JSON-RPC 2.0 server speaking one message a
// line over standard input and output for as long as its client keeps it.
// Requests are handled one at a time, in order, each answered on one line.
#pragma once

#include <optional>
#include <string>

#include "command/commands.hpp"
#include "doorway/resume.hpp"
#include "doorway/ticker.hpp"
#include "foundation/error.hpp"

namespace korvel {

struct DoorwaySetup {
  int input_fd = 0;
  int output_fd = 1;
  std::string executable;              // the running program, "" when unknown
  std::optional<std::string> label{};  // --label: whom the registration names
  // After a refresh: what the image before handed over. Its program, label,
  // process identity, connection and pending input replace the above.
  std::optional<ResumedImage> resumed{};
  // Run once at start (when signed in) and then by the ticker thread; none:
  // neither runs.
  std::optional<HookSyncPass> hook_sync_pass{};
};

// Registers the doorway and writes its image record, then serves until the
// end of input (success) or a fatal read error, which is also returned for a
// line that is not UTF-8. Between messages it may replace its own image with
// a newer installed build. On every end the input is made blocking again,
// the ticker is let go and both records are removed.
Status serve_doorway(const DoorwaySetup& setup);

// The `mcp` command: serve_doorway on standard input and output, after
// consuming the handoff of --resume-fd (which exits 70 when it cannot).
Status serve_mcp(const cmd::Mcp& command);

}  // namespace korvel
