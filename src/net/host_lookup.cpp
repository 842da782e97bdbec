// Host name lookups on detached threads: see host_lookup.h.
#include "net/host_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/helper_thread.h"

namespace feed::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the lookup thread and the waiting task share. The thread wakes the task only while it
// still waits, and only under mu, so it never posts to an executor whose waiter has gone (the
// waiter gives up under mu before its event loop can be destroyed).
struct HostLookup::Shared {
  std::mutex mu;
  std::function<void()> wake;  // set while a task waits for the answer
  bool done = false;
  boost::system::error_code ec;
  Results results;
};

namespace {

void lookUp(const std::shared_ptr<HostLookup::Shared>& shared, const std::string& host,
            const std::string& port) {
  boost::system::error_code ec;
  HostLookup::Results results;
  {
    // A synchronous lookup on a private context: no resolver thread of Asio's is started.
    asio::io_context local;
    tcp::resolver resolver(local);
    results = resolver.resolve(host, port, ec);
  }
  std::lock_guard lock(shared->mu);
  shared->done = true;
  shared->ec = ec;
  shared->results = std::move(results);
  if (auto wake = std::exchange(shared->wake, nullptr)) wake();
}

}  // namespace

HostLookup::HostLookup(const asio::any_io_executor& ex)
    : ex_(ex), wake_(std::make_shared<asio::steady_timer>(ex)) {}

HostLookup::~HostLookup() { abandon(); }

void HostLookup::abandon() {
  if (!pending_) return;
  std::lock_guard lock(pending_->mu);
  pending_->wake = nullptr;
}

void HostLookup::cancel() {
  abandon();
  wake_->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<std::pair<boost::system::error_code, HostLookup::Results>> HostLookup::resolve(
    std::string host, std::string port) {
  auto shared = std::make_shared<Shared>();
  pending_ = shared;
  wake_->expires_at(asio::steady_timer::time_point::max());
  shared->wake = [timer = wake_, ex = ex_] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  };
  try {
    startHelperThread([shared, host = std::move(host), port = std::move(port)]() mutable {
      lookUp(shared, host, port);
    });
  } catch (const std::system_error& e) {
    abandon();
    pending_.reset();
    co_return std::pair{boost::system::error_code(e.code()), Results{}};
  }
  co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  abandon();
  pending_.reset();
  std::lock_guard lock(shared->mu);
  if (!shared->done)
    co_return std::pair{boost::system::error_code(asio::error::operation_aborted), Results{}};
  co_return std::pair{shared->ec, std::move(shared->results)};
}

}  // namespace feed::net::detail
