// The line logger: see log.h.
#include "util/log.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "util/writer_thread.h"

namespace feed::log {
namespace {

Capture capture;

// Text waiting for a blocked standard error beyond this is dropped, and counted.
constexpr size_t kQueuedLimit = 1 << 20;
// A pipe takes a write up to this size whole once poll(2) finds it writable.
constexpr size_t kAtomicWrite = PIPE_BUF;

// Every line that never reached standard error: dropped while it was blocked, or refused by it.
std::atomic<std::uint64_t> linesLost{0};

std::uint64_t linesIn(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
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

// A line goes straight out while nothing waits before it and the descriptor takes it now;
// otherwise it joins the writer thread's queue, so whoever logs never waits: not on a blocking
// standard error whose reader stalls, nor on a non-blocking one that is full (EAGAIN means
// "blocked" there too).
class Sink {
 public:
  void write(std::string text) {
    std::lock_guard lock(mutex_);
    if ((!writer_ || writer_->idle()) && dropped_ == 0 && text.size() <= kAtomicWrite &&
        writableNow(fd_)) {
      ssize_t n;
      do n = ::write(fd_, text.data(), text.size());
      while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(text.size())) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        linesLost.fetch_add(1, std::memory_order_relaxed);  // refused: nowhere to report it
        return;
      }
      text.erase(0, n > 0 ? static_cast<size_t>(n) : 0);  // the rest waits its turn
    }
    if (!writer_) {
      writer_ = std::make_unique<WriterThread>(
          fd_, kQueuedLimit,
          [this](const Status& st, std::string_view batch) { written(st, batch); });
    }
    submitDropNoticeLocked();
    if (dropped_ > 0 || !writer_->submit(text)) {
      ++dropped_;
      linesLost.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // On the writer thread, after each batch: once standard error has taken text again, the
  // count of the lines that did not fit follows at once, not only with the next line logged.
  void written(const Status& st, std::string_view batch) {
    if (!st) linesLost.fetch_add(linesIn(batch), std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    submitDropNoticeLocked();
  }

  // The notice goes before any later line, so the lines before and after it keep their order.
  void submitDropNoticeLocked() {
    if (dropped_ == 0) return;
    auto notice =
        stamped(fmt::format("{} log lines dropped while standard error was blocked", dropped_));
    if (writer_->submit(notice)) dropped_ = 0;
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    WriterThread* w = writer_.get();
    lock.unlock();
    return !w || w->waitIdle(limit);
  }

  void setDescriptor(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    if (writer_) writer_->setDescriptor(fd);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<WriterThread> writer_;  // made when a line first has to wait
  size_t dropped_ = 0;                    // since the last notice
  int fd_ = STDERR_FILENO;
};

// Never destroyed: its writer thread may outlive every static destructor.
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

void unstamped(std::string_view message) {
  if (capture) {
    capture(message);
    return;
  }
  std::string text;
  text.reserve(message.size() + 1);
  text.append(message).push_back('\n');
  sink().write(std::move(text));
}

bool flush(std::chrono::milliseconds limit) { return sink().flush(limit); }

std::uint64_t linesDropped() { return linesLost.load(std::memory_order_relaxed); }

void setCaptureForTesting(Capture c) { capture = std::move(c); }

void setDescriptorForTesting(int fd) { sink().setDescriptor(fd); }

}  // namespace feed::log
