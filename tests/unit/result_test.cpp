// Errors as values: what wrap() keeps of its cause.
#include "util/result.h"

#include <gtest/gtest.h>

namespace feed {
namespace {

// Callers decide by the status and the kind after any number of steps have named themselves.
TEST(ResultTest, WrapPrefixesTheStepAndKeepsStatusAndKind) {
  const struct {
    Error cause;
  } cases[] = {
      {Error{"i/o timeout", 0, ErrorKind::timeout}},
      {Error{"bad handshake: HTTP status 409 Conflict", 409, ErrorKind::other}},
      {Error{"connection reset by peer"}},
  };
  for (const auto& c : cases) {
    Error once = wrap("read", c.cause);
    Error twice = wrap("waiting for control.ack", once);
    EXPECT_EQ(once.text, "read: " + c.cause.text);
    EXPECT_EQ(twice.text, "waiting for control.ack: read: " + c.cause.text);
    for (const Error& e : {once, twice}) {
      EXPECT_EQ(e.httpStatus, c.cause.httpStatus) << e.text;
      EXPECT_EQ(e.kind, c.cause.kind) << e.text;
    }
  }
  EXPECT_EQ(Error{"x"}.kind, ErrorKind::other);  // unless its maker says otherwise
}

}  // namespace
}  // namespace feed
