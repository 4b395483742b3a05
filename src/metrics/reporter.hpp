// The metrics reporter: delivers the usage-event outbox to the backend in
// batches, remembers per signed-in user how far it got (the cursor, which
// follows the outbox across one rotation by inode), and logs one flush
// line per run. It never deletes or truncates an outbox file: whatever a
// failed run did not confirm is sent again by the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"

namespace korvel {

// At most this many events go in one call.
inline constexpr std::size_t kEventsPerBatch = 500;
// A longer outbox line is skipped unread, like a line that is not JSON.
inline constexpr std::size_t kMaxEventLineBytes = 1024 * 1024;

// The reporter's position (metrics/cursor.json; fields in this order).
struct Cursor {
  std::string user_id;       // whose position it is
  std::uint64_t inode = 0;   // the outbox file offset refers to; 0: none
  std::uint64_t offset = 0;  // delivered up to here: 0 or just after a newline

  bool operator==(const Cursor&) const = default;
};

// What one run did.
struct FlushReport {
  std::optional<CommandError> error;  // what ended the run
  Json reasons = nullptr;             // null, or reason -> count summed over replies
  std::uint64_t batches = 0;          // calls that succeeded
  std::uint64_t events = 0;           // events in those calls
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t refused = 0;
};

// The cursor at path; nullopt when the file is absent, is not a JSON
// object, repeats a key or holds a known key of another type (the reporter
// then starts over from the empty cursor).
std::optional<Cursor> read_cursor(const std::filesystem::path& path);
// Stores the cursor (pretty JSON, 0600, atomic) under the ".lock" beside it,
// unless the stored one has the same user and inode and an offset at least
// as far (which succeeds without writing).
Status save_cursor(const std::filesystem::path& path, const Cursor& cursor);

// One outbox file, opened once so that the inode recorded is the file read.
struct OutboxFile {
  std::uint64_t inode = 0;            // 0: absent
  UniqueFd fd;                        // open when it could be opened
  std::optional<CommandError> error;  // why an existing file could not be
};
// Opens an outbox file for reading. A link or anything but a regular file is
// refused; a file whose metadata cannot be read counts as absent.
OutboxFile open_outbox_file(const std::filesystem::path& path);

// Delivers a file's complete lines from start (used only when it is just
// after a newline, else from 0) in batches of kEventsPerBatch, adding each
// successful call to report. Lines that are not JSON, or too long, are
// skipped. Holds two batches at most (the next one is read while one is
// sent), and reads up to the size the file had when delivery began. Returns the offset after the last
// delivered batch (an absent file: start), or the error of the read or of the failed call.
Result<std::uint64_t> upload_outbox_batches(ApiClient& client, const OutboxFile& file, std::uint64_t start,
                                            FlushReport& report);

// A write of the reporter (a cursor save, the flush line) and what decides
// whether it runs.
using WriteStep = std::function<void()>;
using StepRunner = std::function<void(const WriteStep&)>;

// One run with the client's sign-in: the rotated outbox, then the current
// one, the cursor saved after each file delivered whole, then the flush
// line. Nobody signed in: nothing is read, sent or written.
FlushReport report_metrics(ApiClient& client);
// The same run, handing each write to run_step instead of doing it.
FlushReport drain_outbox_with_step_runner(ApiClient& client, const StepRunner& run_step);

// The flush line of a report built at ts: its counters, the class word of
// its error (never the message) or null, event "flush", reasons and ts.
Json flush_line(const FlushReport& report, double ts);
// Appends the flush line to log/metrics.jsonl unless the run neither failed
// nor sent a batch. Failures are silent.
void log_flush_report(const FlushReport& report);

}  // namespace korvel
