// Writes on a thread of their own: see background_writer.h.
#include "async/background_writer.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "util/helper_thread.h"

namespace feed {
namespace asio = boost::asio;

namespace {

Error writeError(int fd, int err) {
  std::string t =
      fd == STDOUT_FILENO ? "write /dev/stdout: " : "write fd " + std::to_string(fd) + ": ";
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error{t + msg};
}

}  // namespace

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an inherited non-blocking descriptor
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return writeError(fd, errno);
  }
  return {};
}

// Between the writing thread and the task that waits for it. The thread wakes the task only
// while the task waits, and only under mu; a task gives up waiting under mu (also when its frame
// is destroyed with the event loop), so nothing is ever posted to an executor that has gone.
struct BackgroundWriter::Shared {
  int fd;
  std::mutex mu;
  std::condition_variable work;
  std::optional<std::string> job;  // handed over, not yet taken by the thread
  bool busy = false;               // the thread is writing
  bool stop = false;
  std::optional<Status> outcome;  // of the latest text, until the task takes it
  std::function<void()> wake;     // set while a task waits

  bool idleLocked() const { return !job && !busy; }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return job || stop; });
      if (!job) return;
      std::string text = std::move(*job);
      job.reset();
      busy = true;
      lock.unlock();
      Status st = writeAll(fd, text);
      lock.lock();
      busy = false;
      outcome = std::move(st);
      if (auto w = std::exchange(wake, nullptr)) w();
    }
  }
};

namespace {

// Arms shared.wake for the calling task and disarms it on every way out, the destruction of a
// suspended frame included.
struct Waiting {
  Waiting(BackgroundWriter::Shared& s, std::shared_ptr<asio::steady_timer> timer,
          asio::any_io_executor ex)
      : shared(s) {
    std::lock_guard lock(shared.mu);
    shared.wake = [timer, ex] {
      asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    };
  }
  ~Waiting() {
    std::lock_guard lock(shared.mu);
    shared.wake = nullptr;
  }
  BackgroundWriter::Shared& shared;
};

}  // namespace

BackgroundWriter::BackgroundWriter(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  startHelperThread([s = shared_] { s->run(); });
}

BackgroundWriter::~BackgroundWriter() {
  std::lock_guard lock(shared_->mu);
  shared_->stop = true;
  shared_->wake = nullptr;
  shared_->work.notify_one();
}

asio::awaitable<std::optional<Status>> BackgroundWriter::write(CancelContext& ctx,
                                                               std::string text) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Waiting waiting(*shared_, timer, ex);
  {
    std::lock_guard lock(shared_->mu);
    shared_->outcome.reset();
    shared_->job = std::move(text);
    shared_->work.notify_one();
  }
  auto stopWaiting = ctx.onCancel([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(shared_->mu);
  if (!shared_->idleLocked()) co_return std::nullopt;
  co_return std::exchange(shared_->outcome, std::nullopt);
}

asio::awaitable<bool> BackgroundWriter::finish(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  {
    Waiting waiting(*shared_, timer, ex);
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->idleLocked()) co_return true;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(shared_->mu);
  co_return shared_->idleLocked();
}

}  // namespace feed
