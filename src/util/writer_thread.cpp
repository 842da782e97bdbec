// Writes on a helper thread: see writer_thread.h.
#include "util/writer_thread.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "util/helper_thread.h"

namespace feed {
namespace {

Error writeError(int fd, int err) {
  std::string t =
      fd == STDOUT_FILENO ? "write /dev/stdout: " : "write fd " + std::to_string(fd) + ": ";
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error{t + msg, 0, err == EPIPE ? ErrorKind::peerGone : ErrorKind::other};
}

}  // namespace

// Returns 0 or the errno of the failed write; part of data may have gone out by then.
int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an inherited non-blocking descriptor
      // Waits without a time limit. The result of poll is not needed, since the next write reports
      // any error.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return errno;
  }
  return 0;
}

Status writeAll(int fd, std::string_view data) {
  if (int err = writeFully(fd, data)) return writeError(fd, err);
  return {};
}

// Owned jointly by the WriterThread and its thread, so it lives until both are done with it. mu
// guards fd, pending, busy and stop; limit and done are set before the thread starts and only read
// afterwards.
struct WriterThread::Shared {
  int fd;
  std::size_t limit;
  Done done;

  mutable std::mutex mu;
  std::condition_variable work;
  mutable std::condition_variable idleChanged;
  std::string pending;  // handed over, not yet taken by the thread
  bool busy = false;    // the thread is writing a batch
  bool stop = false;

  // Both parts are needed: pending is already empty while its text is still being written.
  bool idleLocked() const { return pending.empty() && !busy; }

  void run() {
    std::string batch;
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return !pending.empty() || stop; });
      // stop ends the loop only when nothing is pending, so text accepted before the destructor
      // ran is still attempted.
      if (pending.empty()) return;
      // Takes all waiting text at once and leaves an empty buffer, so submit can go on while the
      // write blocks.
      batch.swap(pending);
      busy = true;
      const int to = fd;
      lock.unlock();
      Status st = writeAll(to, batch);
      // Called without mu, so the callback may call submit; the logger's does. busy is still set,
      // so waitIdle also waits for the callback.
      if (done) done(st, batch);
      batch.clear();
      lock.lock();
      busy = false;
      if (idleLocked()) idleChanged.notify_all();
    }
  }
};

WriterThread::WriterThread(int fd, std::size_t limit, Done done)
    : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  shared_->limit = limit;
  shared_->done = std::move(done);
  // The thread holds its own reference to the state, not this.
  startHelperThread([s = shared_] { s->run(); });
}

// Does not join: the thread may still write and call done after this returns, so whatever done
// uses must outlive that.
WriterThread::~WriterThread() {
  std::lock_guard lock(shared_->mu);
  shared_->stop = true;
  shared_->work.notify_one();
}

bool WriterThread::submit(std::string_view text) {
  std::lock_guard lock(shared_->mu);
  // Text is taken whole or refused. The batch being written does not count towards the limit.
  if (shared_->pending.size() + text.size() > shared_->limit) return false;
  shared_->pending.append(text);
  shared_->work.notify_one();
  return true;
}

bool WriterThread::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idleLocked();
}

bool WriterThread::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  // Returns at once when already idle, and false if work remains at the limit.
  return shared_->idleChanged.wait_for(lock, limit, [&] { return shared_->idleLocked(); });
}

void WriterThread::setDescriptor(int fd) {
  std::lock_guard lock(shared_->mu);
  // A batch already taken keeps the old descriptor; the next one uses this.
  shared_->fd = fd;
}

}  // namespace feed
