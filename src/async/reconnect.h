// The reconnect loop every long-lived connection runs under: a venue's connections, the hub's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "async/timer.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/counters.h"
#include "util/result.h"

namespace feed {

// One connection's whole life: dial, handshake, then read or write until it fails or the
// context is cancelled.
using ConnectFn = std::function<boost::asio::awaitable<Status>(CancelPtr)>;

// The waits between attempts.
struct Backoff {
  std::int64_t baseMs = 0;  // the first wait
  std::int64_t maxMs = 0;   // doubling stops here
  // An attempt that lasted longer than this was a working connection: the waits start over.
  MonoClock::duration resetAfter{};
};

// Runs fn again and again until ctx is cancelled, and returns only then. Each attempt that ends
// is counted in reconnects; a failure is logged as "<label>: <error> — reconnecting in <n>ms".
// The wait starts at baseMs, doubles up to maxMs, varies by a factor in [0.9, 1.1), and starts
// over after an attempt that lasted more than resetAfter. Attempts ended by cancellation are
// neither counted nor logged.
boost::asio::awaitable<void> runWithBackoff(CancelPtr ctx, Backoff backoff, std::string_view label,
                                            Counter& reconnects, ConnectFn fn,
                                            Clock& clock = realClock());

}  // namespace feed
