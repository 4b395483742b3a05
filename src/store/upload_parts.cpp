#include "store/upload_parts.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "backend/cooldown.hpp"
#include "foundation/names.hpp"
#include "store/pinning.hpp"
#include "util/workers.hpp"

namespace korvel {

namespace {

template <typename T>
void put_cell(std::mutex& m, std::optional<T>& cell, T value) {
  std::lock_guard lock(m);
  cell = std::move(value);
}

template <typename T>
bool cell_set(std::mutex& m, const std::optional<T>& cell) {
  std::lock_guard lock(m);
  return cell.has_value();
}

bool any_cell_set(PartUploadShared& s) {
  return cell_set(s.stop_mutex, s.stop) || cell_set(s.failed_mutex, s.failed) ||
         cell_set(s.abandoned_mutex, s.abandoned);
}

void fail(PartUploadShared& s, CommandError error) { put_cell(s.failed_mutex, s.failed, std::move(error)); }

// The next part, unless no more than `spare` are left.
std::optional<PinnedPart> take_part(PartUploadShared& s, std::size_t spare) {
  std::lock_guard lock(s.queue_mutex);
  if (s.queue.size() <= spare) return std::nullopt;
  PinnedPart part = std::move(s.queue.back());
  s.queue.pop_back();
  return part;
}

void record_accepted(PartUploadShared& s, const PinnedPart& part, const std::string& etag) {
  std::lock_guard lock(s.record_mutex);
  auto& segment = s.record.segments[s.segment_index];
  if (!segment.multipart) return;
  auto& accepted = segment.multipart->accepted;
  accepted.push_back(AcceptedPart{part.number, normalize_etag(etag), part.len, part.sha256});
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const AcceptedPart& a, const AcceptedPart& b) { return a.number < b.number; });
  // A failed save is left to the next save, which writes this part too.
  (void)save_obligation(s.staging_dir, s.record);
}

// A part taken from the queue with a buffer of the pool, its bytes read
// again and checked on a thread of their own while the worker still sends
// the part before it.
struct TakenPart {
  PinnedPart part;
  PartBuffers::Lease buffer;
  std::future<Result<bool>> same;  // declared last: the read ends before the buffer goes back
};

// The next part with a buffer for it, unless no more than `spare` parts
// are left; waits for a buffer only when asked (the caller holds none).
std::optional<TakenPart> take_and_read(PartUploadShared& s, std::size_t spare, bool wait) {
  {
    std::lock_guard lock(s.queue_mutex);
    if (s.queue.size() <= spare) return std::nullopt;
  }
  auto buffer = wait ? std::optional<PartBuffers::Lease>(s.buffers.take()) : s.buffers.try_take();
  if (!buffer) return std::nullopt;
  auto part = take_part(s, spare);
  if (!part) return std::nullopt;
  TakenPart taken{std::move(*part), std::move(*buffer), {}};
  auto read = [&path = s.transcript, p = taken.part, &bytes = taken.buffer.bytes()] {
    return reread_pinned_part_into(path, p, bytes);
  };
  try {
    taken.same = std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    // No thread to spare: read it now.
    std::promise<Result<bool>> now;
    now.set_value(read());
    taken.same = now.get_future();
  }
  return taken;
}

// One part; false when the worker is to end.
bool send_part(PartUploadShared& s, TakenPart& taken, std::function<void()> body_read) {
  const PinnedPart& part = taken.part;
  auto same = taken.same.get();
  if (!same) {
    fail(s, std::move(same.error()));
    return false;
  }
  if (!*same) {
    put_cell(s.abandoned_mutex, s.abandoned,
             "part " + std::to_string(part.number) + " of the pinned range changed or was truncated");
    return false;
  }
  // The pool's buffer, not owned: the request ends before the lease does.
  std::shared_ptr<const std::string> body(std::shared_ptr<const void>(), &taken.buffer.bytes());

  if (auto cooling = check_cooldown(*s.client.state); !cooling) {
    fail(s, std::move(cooling.error()));
    return false;
  }
  sigv4::QueryList query{{"partNumber", std::to_string(part.number)}, {"uploadId", s.upload_id}};
  auto signed_request = sign_s3_request(s.client, "PUT", s.bucket, s.key, query, {}, part.sha256);
  if (!signed_request) {
    fail(s, std::move(signed_request.error()));
    return false;
  }
  const std::string context = "S3 upload part " + std::to_string(part.number);
  TransportRequest request;
  request.method = "PUT";
  request.url = std::move(signed_request->url);
  for (auto& [name, value] : signed_request->headers) request.headers.emplace_back(name, value);
  request.body = std::move(body);
  request.body_read = std::move(body_read);
  auto outcome = run_transport_request(std::move(request), s.settings.limits,
                                       stop_check_ptr(s.settings.upload_stop_check));
  if (!outcome) {
    fail(s, with_context(outcome.error(), context));
    return false;
  }
  if (auto* stopped = std::get_if<TransportStopped>(&*outcome)) {
    put_cell(s.stop_mutex, s.stop, std::string(stopped->reason));
    return false;
  }
  const auto& response = std::get<TransportResponse>(*outcome);
  auto retry_after = response.header("retry-after");
  if (retry_after && retry_after->empty()) retry_after.reset();
  record_service_response(*s.client.state, response.status, retry_after);
  if (response.status < 200 || response.status > 299) {
    fail(s, with_context(s3_error_fault(response.status, response.body), context));
    return false;
  }
  auto etag = response.header("etag");
  if (!etag || etag->empty()) {
    fail(s, CommandError::api("S3 upload-part response omitted ETag"));
    return false;
  }
  s.bytes_sent.fetch_add(part.len);
  record_accepted(s, part, *etag);
  return true;
}

}  // namespace

void upload_part_worker(PartUploadShared& s) noexcept {
  try {
    // The part after the one being sent, already being read; a worker that
    // ends drops it, as it drops any part it took and did not send.
    std::optional<TakenPart> next;
    for (;;) {
      if (any_cell_set(s)) return;
      if (auto word = ask_stop_check(s.settings.stop_check)) {
        put_cell(s.stop_mutex, s.stop, std::move(*word));
        return;
      }
      std::optional<TakenPart> current = next ? std::move(next) : take_and_read(s, 0, true);
      next.reset();
      if (!current) return;
      // A part is read ahead only while every other worker can still take
      // one: near the end, a part held here would wait for this worker
      // while another sits idle (with two parts, one worker would send both).
      // Nor without a free buffer: a worker holding one never waits for one.
      next = take_and_read(s, s.workers - 1, false);
      // Once the part's body has gone to the connection its buffer is free
      // again: the next part is read while the answer is awaited.
      auto body_read = [&]() noexcept {
        current->buffer.give_back();
        try {
          if (!next) next = take_and_read(s, s.workers - 1, false);
        } catch (...) {
          // No read ahead this time.
        }
      };
      if (!send_part(s, *current, body_read)) return;
    }
  } catch (const std::exception& e) {
    try {
      fail(s, CommandError::other(std::string("part upload failed: ") + e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      fail(s, CommandError::other("part upload failed"));
    } catch (...) {
    }
  }
}

void run_part_workers(PartUploadShared& shared, std::size_t workers) {
  shared.workers = std::max<std::size_t>(1, workers);
  auto work = [&shared] { upload_part_worker(shared); };
  // No thread to spare: this one carries the queue.
  if (run_workers(shared.workers, work) == 0) work();
}

}  // namespace korvel
