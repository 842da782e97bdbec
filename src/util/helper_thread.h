// Threads beside the loop, for calls that block by nature (name lookups, writes to standard
// output).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace feed {

// Starts f on a detached thread that never takes SIGINT or SIGTERM: the stop signals belong to
// the loop thread, whose signal set stops the service. A signal the kernel handed to a helper
// would still be noticed, since Asio's handler only writes to a pipe, but not always at once:
// ThreadSanitizer's runtime, for one, holds a signal for a thread until that thread calls into it
// again, which an idle writer thread may never do. The new thread inherits the mask in force
// while it is created.
template <class F>
void startHelperThread(F&& f) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  std::thread(std::forward<F>(f)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace feed
