// The envelope queue and the task group: a receive cancelled by its group takes nothing, a full
// queue drops, closing ends the waits; the group ends with its first member and rethrows.
#include "writers/envelope_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>

#include "async/task_group.h"
#include "async/timer.h"
#include "run_task.h"

namespace feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::runTask;

EnvelopePtr envelope(const char* type) {
  auto e = std::make_shared<Envelope>();
  e->type = type;
  return e;
}

// GCC 12 mis-copies a class-type argument converted at the call of a coroutine that is awaited
// later (here, in a group): pass plain values.
asio::awaitable<Status> sleepThen(std::chrono::milliseconds d, const char* error) {
  co_await sleepFor(*CancelContext::makeRoot(), d);
  if (*error == '\0') co_return Status{};
  co_return Error{error};
}

// The other member pushes and ends in the same turn, so the receive is woken and cancelled at
// once: the envelope must stay queued for the next receiver.
TEST(EnvelopeQueueTest, ReceiveCancelledByItsGroupLeavesTheEnvelope) {
  asio::io_context ioc;
  EnvelopeQueue q(ioc.get_executor(), 4);
  runTask(ioc, [&]() -> asio::awaitable<void> {
    auto receiver = [&]() -> asio::awaitable<Status> {
      auto got = co_await q.receive();
      co_return got ? Error{"took " + (*got)->type} : Error{"nothing"};
    };
    auto pushThenEnd = [&]() -> asio::awaitable<Status> {
      co_await sleepFor(*CancelContext::makeRoot(), 1ms);
      EXPECT_TRUE(q.tryPush(envelope("trade")));
      co_return Error{"pusher"};
    };
    Status st = co_await firstToEnd(receiver(), pushThenEnd());
    EXPECT_EQ(st ? "" : st.error().text, "pusher");
    EXPECT_EQ(q.size(), 1u);
    auto next = co_await q.receive();
    EXPECT_EQ(next ? (*next)->type : "", "trade");
  });
}

TEST(EnvelopeQueueTest, DropsWhenFullAndCloseEndsTheWaits) {
  asio::io_context ioc;
  EnvelopeQueue q(ioc.get_executor(), 2);
  runTask(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(q.tryPush(envelope("a")));
    EXPECT_TRUE(q.tryPush(envelope("b")));
    EXPECT_FALSE(q.tryPush(envelope("c")));
    EXPECT_EQ((*co_await q.receive())->type, "a");
    EXPECT_EQ(q.tryPop().value()->type, "b");
    auto closeSoon = [&]() -> asio::awaitable<Status> {
      co_await sleepFor(*CancelContext::makeRoot(), 2ms);
      q.close();
      co_return Status{};
    };
    std::optional<EnvelopePtr> got = envelope("unset");
    auto receiver = [&]() -> asio::awaitable<Status> {
      got = co_await q.receive();
      co_return Status{};
    };
    (void)co_await firstToEnd(closeSoon(), receiver());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(q.tryPush(envelope("d")));  // closed for good
  });
}

TEST(TaskGroupTest, EndsWithTheFirstMemberAndRethrowsItsException) {
  asio::io_context ioc;
  runTask(ioc, [&]() -> asio::awaitable<void> {
    auto start = monoNow();
    Status st = co_await firstToEnd(sleepThen(10s, "slow"), sleepThen(1ms, "fast"));
    EXPECT_EQ(st ? "" : st.error().text, "fast");
    EXPECT_LT(monoNow() - start, 5s);  // the slow member was cancelled, not waited out

    auto thrower = []() -> asio::awaitable<Status> {
      co_await sleepFor(*CancelContext::makeRoot(), 1ms);
      throw std::logic_error("bug in a member");
    };
    bool threw = false;
    try {
      (void)co_await firstToEnd(sleepThen(10s, ""), thrower());
    } catch (const std::logic_error& e) {
      threw = std::string(e.what()) == "bug in a member";
    }
    EXPECT_TRUE(threw);
  });
}

}  // namespace
}  // namespace feed
