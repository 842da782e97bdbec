// Cancellation contexts: propagation to children, callbacks, and releasing a registration while
// its callback runs.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "util/cancel.h"

namespace feed {
namespace {

using namespace std::chrono_literals;

TEST(CancelContextTest, ParentCancelsChildrenAndRunsLiveCallbacksOnce) {
  auto root = CancelContext::makeRoot();
  auto child = root->child();
  auto grandchild = child->child();
  int ran = 0, released = 0;
  auto keep = grandchild->onCancel([&] { ++ran; });
  {
    auto gone = grandchild->onCancel([&] { ++released; });
  }
  child->cancel();
  EXPECT_FALSE(root->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  root->cancel();
  grandchild->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  auto after = grandchild->onCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(CancelContextTest, CallbackMayReleaseItsOwnRegistration) {
  auto ctx = CancelContext::makeRoot();
  CancelContext::Registration reg;
  bool ran = false;
  reg = ctx->onCancel([&] {
    reg.release();  // would deadlock if it waited for itself
    ran = true;
  });
  ctx->cancel();
  EXPECT_TRUE(ran);
}

// A task releasing its registration on one thread while cancel() runs the callback on another
// may free what the callback uses only after the callback has returned.
TEST(CancelContextTest, ReleaseWaitsForACallbackRunningElsewhere) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = CancelContext::makeRoot();
    std::atomic<bool> started{false}, gate{false}, finished{false};
    auto reg = ctx->onCancel([&] {
      started = true;
      while (!gate) std::this_thread::yield();
      finished = true;
    });
    std::thread canceller([&] { ctx->cancel(); });
    while (!started) std::this_thread::yield();
    std::thread opener([&] {
      std::this_thread::sleep_for(1ms);  // lets release() reach its wait first, most rounds
      gate = true;
    });
    reg.release();
    EXPECT_TRUE(finished) << "round " << round;
    opener.join();
    canceller.join();
  }
}

}  // namespace
}  // namespace feed
