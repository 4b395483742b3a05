// The signal state a long-running starter may have (SIGPIPE ignored,
// signals blocked), set on the calling thread for a test's duration.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace korvel::testing {

// Sets the calling thread's signal state as a long-running starter may have
// it (SIGPIPE ignored, signals blocked) and restores it afterwards.
class StarterSignals {
 public:
  StarterSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~StarterSignals() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
};

}  // namespace korvel::testing
