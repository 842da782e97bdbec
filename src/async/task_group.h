// The tasks of one connection lifetime run as one group: the group ends when its first member
// ends, and only after every other member has ended too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include "util/result.h"

namespace feed {

// The completion of a task spawned to outlive its caller (a client of the ops server, the
// signal task, the service's parts): a task that ends with an exception has a bug, so the
// exception leaves io_context::run() and ends the process loudly instead of vanishing.
inline void rethrowFailure(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

namespace detail {

// The outcome of the member that ended first, from the group's results: the order in which the
// members ended, then an exception and a status per member.
template <class Results, std::size_t... I>
Status firstOutcome(Results& r, std::index_sequence<I...>) {
  const std::size_t first = std::get<0>(r)[0];
  std::exception_ptr error;
  Status status;
  ((I == first ? (void)(error = std::get<1 + 2 * I>(r), status = std::move(std::get<2 + 2 * I>(r)))
               : (void)0),
   ...);
  if (error) std::rethrow_exception(error);
  return status;
}

}  // namespace detail

// Runs the tasks concurrently until the first of them ends, cancels the others (an Asio
// cancellation of their pending operation: members blocked in an operation that does not obey
// it, such as a socket read, must be ended by the member that ends first closing the socket),
// waits for all of them, and returns what the first one returned or throws what it threw. A
// member that throws is a bug: unlike `a || b`, which waits for the other member after an
// exception, the group ends with it and the exception reaches the caller.
template <class... Tasks>
boost::asio::awaitable<Status> firstToEnd(Tasks... tasks) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, std::move(tasks), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return detail::firstOutcome(results, std::index_sequence_for<Tasks...>{});
}

}  // namespace feed
