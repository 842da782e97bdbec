// Running one coroutine to its end in a test, on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace feed::test {

// Runs f() on ioc until ioc has no more work, and fails the test if f did not finish.
template <class F>
void runTask(boost::asio::io_context& ioc, F f) {
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await f();
        done = true;
      },
      boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(done);
}

// The same on a fresh context.
template <class F>
void runTask(F f) {
  boost::asio::io_context ioc;
  runTask(ioc, std::move(f));
}

}  // namespace feed::test
