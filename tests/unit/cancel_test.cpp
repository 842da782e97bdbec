// Cancellation contexts: propagation to children, callbacks, and releasing a registration while
// its callback runs.
#include "util/cancel.h"

#include <gtest/gtest.h>

namespace feed {
namespace {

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

// Closing one connection may drop another's registration (its owner is destroyed): a callback
// released before its turn must not run.
TEST(CancelContextTest, CallbackReleasedByAnEarlierOneDoesNotRun) {
  auto ctx = CancelContext::makeRoot();
  CancelContext::Registration later;
  bool laterRan = false;
  auto first = ctx->onCancel([&] { later.release(); });
  later = ctx->onCancel([&] { laterRan = true; });
  ctx->cancel();
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace feed
