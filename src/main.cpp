// Entry point of feed; the process logic lives in app/entry.cpp.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/entry.h"
#include "util/log.h"

namespace {

// A standard descriptor left closed by whoever started the process would be handed to the next
// file the process opens (Asio's eventfd, a venue's socket), and envelopes written to standard
// output would land there. /dev/null takes the place of each closed one, before anything else
// opens a descriptor: the lower ones are open by then, so open() returns the one wanted.
bool reopenClosedStandardFds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A venue may send a message of many megabytes now and then. glibc would raise its mmap
  // threshold to the size of the first such buffer freed, and serve the later ones from the heap,
  // whose pages a long-running process then keeps: a fixed threshold returns every large buffer
  // to the system when it is freed, so resident memory comes back down after the message.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A reader that goes away (a log pipe, a dry run's consumer) is an error (EPIPE) on that one
  // write, handled where it is made, not a signal that kills the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (!reopenClosedStandardFds()) {
    constexpr char kLine[] = "feed: cannot open /dev/null for a closed standard descriptor\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    return 1;
  }
  int status = feed::runFeed({argv + 1, argv + argc});
  // The last lines (the reason for a failure, say) may still wait for a slow standard error.
  (void)feed::log::flush(std::chrono::seconds(2));
  return status;
}
