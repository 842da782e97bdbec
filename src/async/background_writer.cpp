// Writes on a thread of their own: see background_writer.h.
#include "async/background_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

namespace feed {
namespace asio = boost::asio;

// Between the writer thread and the task that waits for it. The thread wakes the task only
// while the task waits, and only under mu; a task gives up waiting under mu (also when its frame
// is destroyed with the event loop), so nothing is ever posted to an executor that has gone.
struct BackgroundWriter::Shared {
  std::mutex mu;
  std::optional<Status> outcome;  // of the latest text, until the task takes it
  std::function<void()> wake;     // set while a task waits

  void written(const Status& st) {
    std::lock_guard lock(mu);
    outcome = st;
    if (auto w = std::exchange(wake, nullptr)) w();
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

BackgroundWriter::BackgroundWriter(int fd)
    : shared_(std::make_shared<Shared>()),
      writer_(std::make_unique<WriterThread>(
          fd, std::numeric_limits<std::size_t>::max(),
          [s = shared_](const Status& st, std::string_view) { s->written(st); })) {}

BackgroundWriter::~BackgroundWriter() {
  std::lock_guard lock(shared_->mu);
  shared_->wake = nullptr;
}

asio::awaitable<std::optional<Status>> BackgroundWriter::write(CancelContext& ctx,
                                                               std::string text) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Waiting waiting(*shared_, timer, ex);
  {
    std::lock_guard lock(shared_->mu);
    shared_->outcome.reset();
  }
  (void)writer_->submit(text);  // no limit: it always takes the text
  auto stopWaiting = ctx.onCancel([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(shared_->mu);
  co_return std::exchange(shared_->outcome, std::nullopt);  // nullopt: still being written
}

asio::awaitable<bool> BackgroundWriter::finish(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  {
    Waiting waiting(*shared_, timer, ex);
    if (writer_->idle()) co_return true;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return writer_->idle();
}

}  // namespace feed
