// Socket details that differ between macOS and Linux: creating a stream
// socket without SIGPIPE, the count of bytes the kernel has not yet sent,
// and naming the calling thread.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel {

// A TCP socket of this address family, close-on-exec, that never raises
// SIGPIPE (SO_NOSIGPIPE on macOS; Linux sends with MSG_NOSIGNAL). -1 with
// errno set on failure.
int open_stream_socket(int family);

// Bytes written to the socket that the peer has not yet acknowledged or
// the kernel not yet sent: SO_NWRITE on macOS, SIOCOUTQ on Linux.
// nullopt when the system cannot tell.
std::optional<std::uint64_t> socket_unsent_bytes(int fd);

// Names the calling thread for debuggers and process listings.
void name_current_thread(const char* name);

}  // namespace korvel
