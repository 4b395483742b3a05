#include "metrics/reporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <limits>
#include <utility>

#include "foundation/error_class.hpp"
#include "foundation/files.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/outbox_reader.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Counts from the backend are added without wrapping round.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::expected<Cursor, std::string> parse_cursor(std::string_view text) {
  return parse_record(text, "Cursor", [](StrictFields& f) {
    Cursor c;
    c.user_id = f.text_or("user_id", "");
    c.inode = f.integer_or<std::uint64_t>("inode", 0);
    c.offset = f.integer_or<std::uint64_t>("offset", 0);
    return c;
  });
}

std::string encode_cursor(const Cursor& cursor) {
  OrderedJson doc = OrderedJson::object();
  doc["user_id"] = cursor.user_id;
  doc["inode"] = cursor.inode;
  doc["offset"] = cursor.offset;
  return json::dump_pretty(doc);
}

// Adds one reply of the backend; anything but an object adds nothing, and
// a count that is missing or not a non-negative integer counts as 0.
void add_reply(FlushReport& report, const Json& reply) {
  if (!reply.is_object()) return;
  report.accepted = add_capped(report.accepted, json::get_count(reply, "accepted"));
  report.duplicates = add_capped(report.duplicates, json::get_count(reply, "duplicates"));
  report.refused = add_capped(report.refused, json::get_count(reply, "refused"));
  const Json* reasons = json::find(reply, "reasons");
  if (!reasons || !reasons->is_object()) return;
  Json merged = report.reasons.is_object() ? std::move(report.reasons) : Json::object();
  for (const auto& [reason, count] : reasons->items())
    merged[reason] =
        add_capped(json::get_count(merged, reason), json::as_integer<std::uint64_t>(count).value_or(0));
  report.reasons = std::move(merged);
}

// One call's worth of events: the parameter text of korvel_record_events
// for the values of up to kEventsPerBatch complete lines from where the
// reader stood (start). Lines that are not JSON, or too long, are skipped.
// Each value is serialised as it is read, so a batch is held as text and not
// as a tree of values.
struct EventBatch {
  std::string params;
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  std::optional<CommandError> error;  // the read failed
};

EventBatch read_event_batch(LineReader& lines) {
  EventBatch batch;
  batch.start = lines.position();
  batch.params = R"({"p_events":[)";
  while (batch.count < kEventsPerBatch) {
    auto line = lines.next();
    if (!line) {
      batch.error = std::move(line.error());
      break;
    }
    if (!*line) break;
    if ((*line)->too_long) continue;
    auto value = json::parse((*line)->text);
    if (!value) continue;
    if (batch.count++ > 0) batch.params += ',';
    batch.params += json::dump_compact(*value);
  }
  batch.params += "]}";
  return batch;
}

// The run both entry points share; every write goes through run_step.
FlushReport run_reporter(ApiClient& client, const StepRunner& run_step) {
  FlushReport report;
  const std::string user = client.user_id();
  if (user.empty()) return report;

  const std::filesystem::path cursor_file = cursor_path();
  Cursor cursor = read_cursor(cursor_file).value_or(Cursor{});
  if (cursor.user_id != user) cursor = Cursor{user, 0, 0};

  // The current file is opened first: a rotation in between then leaves both
  // handles on the same file, which reads as no rotation at all, and no
  // line of the file rotated away is skipped.
  OutboxFile current = open_outbox_file(outbox_path());
  OutboxFile rotated = open_outbox_file(rotated_jsonl_path(outbox_path()));

  // Each write carries its own copy of what it writes.
  // An unsaved cursor only sends the same events again next time, and the
  // backend counts them as duplicates.
  auto save = [&] { run_step([cursor_file, saved = cursor] { (void)save_cursor(cursor_file, saved); }); };
  auto finish = [&](std::optional<CommandError> error) {
    report.error = std::move(error);
    run_step([logged = report] { log_flush_report(logged); });
    return std::move(report);
  };

  if (rotated.inode == 0) {
    if (cursor.inode != current.inode) cursor = Cursor{user, current.inode, 0};
  } else if (cursor.inode != current.inode) {
    // The cursor points into the rotated file, or into one rotated away.
    auto done =
        upload_outbox_batches(client, rotated, cursor.inode == rotated.inode ? cursor.offset : 0, report);
    if (!done) return finish(std::move(done.error()));
    cursor = Cursor{user, current.inode, 0};
    save();
  }

  if (current.inode != 0) {
    auto done = upload_outbox_batches(client, current, cursor.offset, report);
    if (!done) return finish(std::move(done.error()));
    cursor.offset = *done;
    save();
  }
  return finish(std::nullopt);
}

}  // namespace

std::optional<Cursor> read_cursor(const std::filesystem::path& path) {
  // Without a usable cursor the reporter starts over; the backend counts
  // the events it already has as duplicates.
  return or_absent(read_record_file(path, parse_cursor));
}

Status save_cursor(const std::filesystem::path& path, const Cursor& cursor) {
  auto lock = lock_file_exclusive(dir_lock_path(path.parent_path()));
  if (!lock) return std::unexpected(std::move(lock.error()));
  Cursor stored;
  if (auto text = read_file(path))
    stored = parse_cursor(*text).value_or(Cursor{});  // an unusable one is replaced
  else if (text.error().errnum != ENOENT)
    return std::unexpected(std::move(text.error().error));
  // Two runs may overlap: the position never moves back for one user and file.
  if (stored.user_id == cursor.user_id && stored.inode == cursor.inode && cursor.offset <= stored.offset)
    return {};
  return write_file_atomic(path, encode_cursor(cursor), 0600);
}

OutboxFile open_outbox_file(const std::filesystem::path& path) {
  OutboxFile file;
  struct stat st {};
  auto fd = open_regular(path, O_RDONLY, 0, LastLink::Refuse);
  if (fd) {
    if (::fstat(fd->get(), &st) != 0) return file;
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.fd = std::move(*fd);
    return file;
  }
  if (fd.error().errnum == ENOENT || ::lstat(path.c_str(), &st) != 0) return file;
  file.inode = static_cast<std::uint64_t>(st.st_ino);
  file.error = std::move(fd.error().error);
  return file;
}

Result<std::uint64_t> upload_outbox_batches(ApiClient& client, const OutboxFile& file, std::uint64_t start,
                                            FlushReport& report) {
  if (file.error) return std::unexpected(*file.error);
  if (!file.fd) return start;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(errno_to_error());
  // Lines appended from here on wait for the next run.
  const auto end = static_cast<std::uint64_t>(st.st_size);
  auto from = resume_offset(file.fd.get(), start, end);
  if (!from) return std::unexpected(std::move(from.error()));

  LineReader lines(file.fd.get(), *from, end, kMaxEventLineBytes);
  EventBatch batch = read_event_batch(lines);
  for (;;) {
    if (batch.error) return std::unexpected(std::move(*batch.error));
    // Lines this pass skipped are read again by the next run.
    if (batch.count == 0) return batch.start;

    // The next batch is read while this one is on its way; its future waits
    // for it on every way out, before the reader goes.
    std::future<EventBatch> next =
        std::async(std::launch::async | std::launch::deferred, [&lines] { return read_event_batch(lines); });
    auto reply = call_rpc_text(client, "korvel_record_events", batch.params);
    if (!reply) return std::unexpected(std::move(reply.error()));
    report.batches += 1;
    report.events += batch.count;
    add_reply(report, *reply);
    batch = next.get();
  }
}

FlushReport report_metrics(ApiClient& client) {
  return run_reporter(client, [](const WriteStep& step) { step(); });
}

FlushReport drain_outbox_with_step_runner(ApiClient& client, const StepRunner& run_step) {
  return run_reporter(client, run_step);
}

Json flush_line(const FlushReport& report, double ts) {
  Json line = Json::object();
  line["accepted"] = report.accepted;
  line["batches"] = report.batches;
  line["duplicates"] = report.duplicates;
  line["error"] = report.error ? Json(classify_error(*report.error).cls) : Json(nullptr);
  line["event"] = "flush";
  line["events"] = report.events;
  line["reasons"] = report.reasons;
  line["refused"] = report.refused;
  line["ts"] = ts;
  return line;
}

void log_flush_report(const FlushReport& report) {
  if (!report.error && report.batches == 0) return;
  append_jsonl(metrics_log_path(), flush_line(report, now_unix()));
}

}  // namespace korvel
