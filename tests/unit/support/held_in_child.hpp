// A lock (or anything else) held by another process for as long as a test
// needs: the child takes it, says so, and keeps it until the parent lets go.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "support/start_gate.hpp"

namespace korvel::testing {

class HeldInChild {
 public:
  // In the child, take runs with a hold callback: calling it announces that
  // the child holds what it took and blocks until the parent lets go. The
  // child exits with take's result.
  using Take = std::function<int(const std::function<void()>& hold)>;

  explicit HeldInChild(const Take& take) {
    // The release is a byte, not an end of file: children forked later
    // inherit the parent's end, which must not keep this one waiting.
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = spawn_child([&] {
      ::close(ready[0]);
      ::close(release[1]);
      return take([&] {
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        while (::read(release[0], &c, 1) < 0) {
        }
      });
    });
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldInChild() { let_go(); }
  HeldInChild(const HeldInChild&) = delete;
  HeldInChild& operator=(const HeldInChild&) = delete;

  // True once the child announced that it holds.
  bool holding() const { return holding_; }
  // Lets the child finish; its exit code (-1 when it did not exit normally).
  int let_go() {
    if (release_ >= 0) {
      char c = 1;
      (void)::send(release_, &c, 1, MSG_NOSIGNAL);
      ::close(release_);
    }
    release_ = -1;
    if (pid_ <= 0) return -1;
    int code = wait_child(pid_);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace korvel::testing
