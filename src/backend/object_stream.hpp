// A streamed object read: one GET on its own connection, driven on the
// calling thread, that waits for the answer's head and then hands the body
// over as its reader asks for it. The connection pauses while the reader
// holds enough unread bytes, so a slow reader never buffers a whole object.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "backend/http.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Each wait for more of a streamed body.
inline constexpr std::chrono::seconds kObjectReadLimit{30};

// The unread body of an accepted read. Dropping it closes the connection.
class ObjectBody {
 public:
  struct Impl;
  explicit ObjectBody(std::unique_ptr<Impl> impl);
  ObjectBody(ObjectBody&&) noexcept;
  ObjectBody& operator=(ObjectBody&&) noexcept;
  ~ObjectBody();

  // Up to buffer.size() bytes; 0 at the end of the body. A failure of the
  // connection is a network fault (reading_body).
  Result<std::size_t> read(std::span<char> buffer);

 private:
  std::unique_ptr<Impl> impl_;
};

// A read whose answer's head has arrived.
struct OpenedObject {
  HttpResponse head;  // status and headers; no body
  ObjectBody body;
  std::string redirect_to;  // a redirect's target, resolved
};

// Sends the request as a GET, without following redirects, and waits until
// the deadline for the answer's head; the body stays unread.
std::expected<OpenedObject, HttpFailure> open_object(const HttpRequest& request,
                                                     std::chrono::steady_clock::time_point deadline);

}  // namespace korvel
