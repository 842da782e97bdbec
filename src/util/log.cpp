// The line logger: see log.h.
#include "util/log.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace feed::log {
namespace {

Capture capture;

// Text waiting for a blocked standard error beyond this is dropped, and counted.
constexpr size_t kQueuedLimit = 1 << 20;
// A pipe takes a write up to this size whole once poll(2) finds it writable.
constexpr size_t kAtomicWrite = PIPE_BUF;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nowhere left to report it
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// "YYYY/MM/DD HH:MM:SS message\n", local time.
std::string stamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + message.size() + 1);
  out.append(stamp, n).append(message).push_back('\n');
  return out;
}

bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Standard error may block for as long as its reader pleases: a pipe nobody drains, a journal
// that stalls, a terminal stopped with Ctrl-S. A line goes straight out while nothing waits
// before it and the descriptor takes it now; otherwise it joins a queue that a thread of its own
// writes, so whoever logs never waits. The descriptor's flags stay as they are: making it
// non-blocking would change them for every process that shares it.
class Sink {
 public:
  void write(std::string text) {
    std::unique_lock lock(mutex_);
    if (pending_.empty() && !writing_ && text.size() <= kAtomicWrite && writableNow(fd_)) {
      writeAll(fd_, text.data(), text.size());
      return;
    }
    if (pending_.size() + text.size() > kQueuedLimit) {
      ++dropped_;
      return;
    }
    pending_ += text;
    if (!started_) {
      started_ = true;
      // Never joined: a thread stuck in write(2) when the process exits is left behind.
      std::thread([this] { drain(); }).detach();
    }
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return pending_.empty() && !writing_; });
  }

  void setDescriptor(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }

 private:
  void drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      batch.swap(pending_);
      if (dropped_ > 0) {
        batch +=
            stamped(fmt::format("{} log lines dropped while standard error was blocked", dropped_));
        dropped_ = 0;
      }
      writing_ = true;
      int fd = fd_;
      lock.unlock();
      writeAll(fd, batch.data(), batch.size());
      batch.clear();
      lock.lock();
      writing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::string pending_;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
  int fd_ = STDERR_FILENO;
};

// Never destroyed: its thread may outlive every static destructor.
Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

}  // namespace

void line(std::string_view message) {
  if (capture) {
    capture(message);
    return;
  }
  sink().write(stamped(message));
}

bool flush(std::chrono::milliseconds limit) { return sink().flush(limit); }

void setCaptureForTesting(Capture c) { capture = std::move(c); }

void setDescriptorForTesting(int fd) { sink().setDescriptor(fd); }

}  // namespace feed::log
