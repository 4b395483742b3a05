/*
 * Checks socket_unsent_bytes in three cases. A fresh loopback connection reads zero. Once the peer
 * stops reading and the buffers fill, the count is positive. A pipe, which is not a socket, gives
 * nothing.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace korvel {
namespace {

TEST(SocketTest, UnsentBytesGrowWhileThePeerDoesNotRead) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick one, which getsockname reads back for connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  int fd = open_stream_socket(AF_INET);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(socket_unsent_bytes(fd), 0u);

  // Fill the peer's receive buffer and our send buffer without reading.
  std::string chunk(64 * 1024, 'x');
  // MSG_DONTWAIT stops the loop from blocking: send fails once both buffers are full, leaving
  // bytes unsent.
  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  auto unsent = socket_unsent_bytes(fd);
  ASSERT_TRUE(unsent);
  EXPECT_GT(*unsent, 0u);

  ::close(peer);
  ::close(fd);
  ::close(listener);

  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  EXPECT_EQ(socket_unsent_bytes(pipes[0]), std::nullopt);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

}  // namespace
}  // namespace korvel
