#pragma once

// The signal state of the harness's worker threads, which start the tools:
// SIGPIPE ignored, and a signal blocked on this thread. A started program
// must see none of it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

/// Takes on that state; gives the old one back when it goes.
class HarnessSignals {
 public:
  HarnessSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, &old_pipe_) != 0) ADD_FAILURE() << "sigaction(SIGPIPE) failed";
    sigset_t block;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    if (::pthread_sigmask(SIG_BLOCK, &block, &old_mask_) != 0) ADD_FAILURE() << "pthread_sigmask failed";
  }
  ~HarnessSignals() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  HarnessSignals(const HarnessSignals&) = delete;
  HarnessSignals& operator=(const HarnessSignals&) = delete;

 private:
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
};
