// The upload transport: one HTTP/1.1 request with a body on one new
// connection, watched at the socket level so that a stalled upload is told
// apart from a server that is slow to answer. Built on libcurl, driven on
// the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportRequest {
  std::string url;  // absolute http or https URL
  HeaderList headers;
  std::string method;  // "POST" or "PUT"
  // Read in place, never copied.
  std::shared_ptr<const std::string> body;
  // Called once, on the calling thread, when the last byte of a non-empty
  // body has been copied out of it: the request never reads body again,
  // so its buffer may be used for something else while the answer is awaited.
  std::function<void()> body_read;
};

struct TransportLimits {
  // Longest run without upload progress while sending; longest gap
  // between two pieces of the response body.
  std::chrono::nanoseconds stall_limit{std::chrono::seconds(30)};
  // TLS handshake; wait for the response head once the request is sent.
  std::chrono::nanoseconds response_limit{std::chrono::seconds(120)};
  // Period of the progress checks.
  std::chrono::nanoseconds progress_tick{std::chrono::seconds(1)};
  // Each address's connect attempt, and the whole connect step.
  std::chrono::nanoseconds connect_limit{std::chrono::seconds(30)};
};

// Answers nothing to go on, or a short reason word to stop.
using StopCheck = std::function<std::optional<std::string>()>;

struct TransportResponse {
  // Lower-case names, grouped by name in first-seen order, one entry per
  // value; a value with bytes outside tab and 0x20-0x7E is "".
  HeaderList headers;
  std::string body;  // at most 16 MiB
  std::uint16_t status = 0;

  // The first value of a header (name compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct TransportStopped {
  std::string reason;
};

using TransportOutcome = std::variant<TransportResponse, TransportStopped>;

inline constexpr std::size_t kTransportResponseCap = 16 * 1024 * 1024;
inline constexpr std::size_t kTransportSlice = 64 * 1024;

// One request, blocking the calling thread until it ends. No retry,
// redirect or reconnect: every status comes back as it came. Sends "host"
// (equal to url_host_port) and "content-length" itself; a caller's headers
// of those names are dropped.
Result<TransportOutcome> run_transport_request(TransportRequest request, const TransportLimits& limits,
                                               const StopCheck* stop_check);

// The URL's authority without user information: lower-case host (an IPv6
// literal in brackets), then ":port" when the port is not the scheme's
// default. Other "invalid URL {}" when the URL does not parse.
Result<std::string> url_host_port(std::string_view url);

// Replaces the system's root certificates with the ones in this PEM file
// for every later request; an empty path restores the system's (tests).
void set_transport_root_certificates(const std::filesystem::path& pem_file);

}  // namespace korvel
