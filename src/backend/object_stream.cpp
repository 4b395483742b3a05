/*
 * Drives one streamed GET through a libcurl multi handle on the caller's thread. open_object
 * builds the easy handle and runs the exchange until the header callback reports the head
 * complete, then moves the state into an ObjectBody. Each ObjectBody::read hands out bytes the
 * write callback buffered in pending, and drives the multi handle again only when nothing unread
 * is held. The write callback pauses the transfer once unread bytes would pass kPendingCap, and
 * read resumes it before driving, so the buffer stays within the cap or one callback's chunk,
 * whichever is larger.
 */
#include "backend/object_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <curl/curl.h>

#include "backend/curl_support.hpp"
#include "util/ascii.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes held for the reader before the connection is paused.
constexpr std::size_t kPendingCap = 256 * 1024;

}  // namespace

// State shared by the callbacks, drive and read; libcurl holds a raw pointer to it as header and
// write data, so it must keep one address for the whole transfer, which moving the unique_ptr into
// ObjectBody preserves.
struct ObjectBody::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ResponseHead head;

  // The unread bytes are pending from offset on; read only advances offset, and the consumed
  // prefix is erased when the next chunk arrives.
  std::string pending;
  std::size_t offset = 0;
  // Set when on_body returned pause; read clears it and resumes the transfer before waiting for
  // more.
  bool paused = false;
  std::optional<CURLcode> result;

  // Detaches the easy handle from the multi handle before freeing either, the order libcurl
  // requires.
  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Returning the full length tells libcurl the header line was consumed.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    static_cast<Impl*>(user)->head.take(std::string_view(data, size * count));
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    size_t held = self->pending.size() - self->offset;
    // Pausing only when something is already held means a chunk arriving into an empty buffer is
    // always taken, even one larger than the cap; libcurl delivers the refused chunk again after
    // the resume.
    if (held > 0 && held + n > kPendingCap) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Dropping the consumed prefix here runs the erase once per chunk rather than once per read.
    if (self->offset > 0) {
      self->pending.erase(0, self->offset);
      self->offset = 0;
    }
    self->pending.append(data, n);
    return n;
  }

  // Runs the exchange until `ready` holds or it ends; false on time-out.
  template <typename Ready>
  bool drive(Ready ready, Clock::duration limit) {
    // Each pass performs pending work, records a finished transfer's result and checks ready
    // before waiting, so a condition already true returns at once; each poll lasts the time left
    // clamped to 1..1000 ms, e.g. 2500 ms left polls 1000 ms and 0.4 ms left, which casts to 0,
    // polls 1 ms.
    auto deadline = Clock::now() + limit;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      // A set result ends the wait whether the transfer finished or failed; callers tell the two
      // apart.
      if (ready() || result) return true;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 1, 1000)), nullptr);
    }
  }

  // A time-out comes from drive's own deadline, not from libcurl, so its text is fixed and in_body
  // records whether the head had arrived; any other failure is classified by curl_failure from the
  // finished result, the OS errno and libcurl's error text.
  HttpFailure failure(bool timed_out) const {
    HttpFailure f;
    if (timed_out) {
      f.description = "operation timed out";
      f.timed_out = true;
      f.in_body = head.done;
      return f;
    }
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    return curl_failure(result.value_or(CURLE_OK), os_errno, errbuf, head.done);
  }
};

ObjectBody::ObjectBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObjectBody::ObjectBody(ObjectBody&&) noexcept = default;
ObjectBody& ObjectBody::operator=(ObjectBody&&) noexcept = default;
ObjectBody::~ObjectBody() = default;

Result<std::size_t> ObjectBody::read(std::span<char> buffer) {
  Impl& s = *impl_;
  if (buffer.empty()) return 0;
  auto has_data = [&] { return s.pending.size() > s.offset; };
  // Waits only when nothing unread is held and the transfer is still going; a paused transfer is
  // resumed first, or drive would never see new data.
  if (!has_data() && !s.result) {
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    if (!s.drive(has_data, kObjectReadLimit))
      return std::unexpected(CommandError::transfer(network_fault(s.failure(true), true)));
  }
  // Held bytes are returned even if the transfer has since failed, so what arrived is delivered
  // before the failure.
  if (has_data()) {
    size_t n = std::min(buffer.size(), s.pending.size() - s.offset);
    std::memcpy(buffer.data(), s.pending.data() + s.offset, n);
    s.offset += n;
    return n;
  }
  // Reached only with result set and nothing left to read.
  if (*s.result != CURLE_OK)
    return std::unexpected(CommandError::transfer(network_fault(s.failure(false), true)));
  return 0;
}

std::expected<OpenedObject, HttpFailure> open_object(const HttpRequest& request, Clock::time_point deadline) {
  curl_init_once();
  auto impl = std::make_unique<ObjectBody::Impl>();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (!impl->multi || !impl->easy) return std::unexpected(HttpFailure{"could not start a request"});
  CURL* h = impl->easy;
  impl->headers = curl_slist_append(impl->headers, "Accept: */*");
  for (const auto& hd : request.headers) {
    if (!ascii::sendable_header(hd.name, hd.value))
      return std::unexpected(HttpFailure{"cannot build the request: invalid header " + hd.name});
    impl->headers = curl_slist_append(impl->headers, (hd.name + ": " + hd.value).c_str());
  }
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as given: libcurl would drop "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The request is always sent as a GET whatever its method, and its body is not sent.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The connect timeout is the time left before the deadline, at least 1 ms, since 0 would select
  // libcurl's default; no overall timeout is set, so body reads are bounded only by each read's
  // own wait.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ObjectBody::Impl::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ObjectBody::Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  if (curl_multi_add_handle(impl->multi, h) != CURLM_OK)
    return std::unexpected(HttpFailure{"could not start a request"});

  auto& s = *impl;
  // Both a time-out and a transfer that ended before the head was complete are failures here.
  if (!s.drive([&] { return s.head.done; }, deadline - Clock::now())) return std::unexpected(s.failure(true));
  if (!s.head.done) return std::unexpected(s.failure(false));
  // The body starts empty and takes the Impl only after the head's fields have been moved out of
  // it.
  OpenedObject opened{{}, ObjectBody(nullptr), {}};
  opened.head.status = s.head.status;
  opened.head.headers = std::move(s.head.fields);
  if (is_redirect_status(s.head.status)) {
    char* location = nullptr;
    // libcurl computes this resolved Location even though the handle does not follow redirects.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) opened.redirect_to = location;
  }
  opened.body = ObjectBody(std::move(impl));
  return opened;
}

}  // namespace korvel
