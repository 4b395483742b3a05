// The loopback listener that catches the browser's sign-in redirect on
// 127.0.0.1:41414.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/fs.hpp"

namespace korvel {

inline constexpr std::string_view kCallbackHost = "127.0.0.1";
inline constexpr std::uint16_t kCallbackPort = 41414;
inline constexpr std::string_view kCallbackRedirect = "http://127.0.0.1:41414/callback";
inline constexpr std::string_view kCallbackPath = "/callback";

// The whole answer to anything but the callback.
inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// What the callback's query carried.
struct CallbackResult {
  std::optional<std::string> code;     // the last one; an empty one counts
  std::optional<std::string> refusal;  // the last error_description, else the first error
};

struct RequestTarget {
  std::string path;
  std::string query;  // empty without '?'
};

// The target of a request's first line: its second word, "/" without one.
RequestTarget request_target(std::string_view head);
// Reads code and the refusal reason from a form-encoded query.
CallbackResult parse_callback_query(std::string_view query);
// The 200 answer with the page that tells the person how it went.
std::string callback_page_answer(bool has_code);

// Binds 127.0.0.1:41414 (backlog 128, address reuse) and makes accepts
// non-blocking; Auth errors with the texts people see.
Result<UniqueFd> bind_callback_listener();

// Answers a request whose head has been read: the page and the callback's
// query for the callback path, the 404 and nullopt for anything else.
// Write failures are ignored; the connection stays open.
std::optional<CallbackResult> answer_request(int conn, std::string_view head);

// How long one connection may take to deliver its request head; after
// that it is answered with what it sent.
struct ConnectionLimits {
  std::chrono::milliseconds idle{2000};   // since its last bytes
  std::chrono::milliseconds total{5000};  // since it was accepted
};

// Serves connections on a non-blocking listener until the callback comes
// or the deadline passes. Connections are read side by side, so a slow
// one holds up neither the others nor the deadline.
Result<CallbackResult> wait_for_callback(int listener, std::chrono::steady_clock::time_point deadline,
                                         ConnectionLimits limits = {});

}  // namespace korvel
