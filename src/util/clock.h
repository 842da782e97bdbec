// Time sources. Elapsed times (back-off, staleness, publication gaps) use the monotonic clock;
// "ts" on the wire uses the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace feed {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;  // MonoTime{} is "never": earlier than any real time

// While a recording is replayed, the service's time is the receive time of the record in hand:
// book stamps, ages, publication gaps and "ts" come out as they did live, and the same on every
// replay. kNoReplayTime: the real clocks.
inline constexpr std::int64_t kNoReplayTime = std::numeric_limits<std::int64_t>::min();
inline std::atomic<std::int64_t> replayNanos{kNoReplayTime};

inline void setReplayTime(std::int64_t wallNanos) {
  replayNanos.store(wallNanos, std::memory_order_relaxed);
}

// The service's monotonic time. Timers of the event loop run on the real steady clock, so they
// take MonoClock::now() instead.
inline MonoTime monoNow() {
  const std::int64_t replay = replayNanos.load(std::memory_order_relaxed);
  if (replay != kNoReplayTime) return MonoTime(std::chrono::nanoseconds(replay));
  return MonoClock::now();
}

// The longest monotonic duration, in whole milliseconds (about 292 years).
inline constexpr std::int64_t kMaxDurationMs =
    MonoClock::duration::max() / std::chrono::milliseconds(1);

// Milliseconds (from the configuration) as a monotonic duration. Values beyond its range
// saturate: a huge setting means "very long", never a product that wraps round to a short or
// negative wait.
inline MonoClock::duration fromMillis(std::int64_t ms) {
  if (ms > kMaxDurationMs) return MonoClock::duration::max();
  if (ms < -kMaxDurationMs) return MonoClock::duration::min();
  return std::chrono::milliseconds(ms);
}

// t + d, held at the clock's last (or first) point instead of overflowing.
inline MonoTime addSaturated(MonoTime t, MonoClock::duration d) {
  const auto since = t.time_since_epoch();
  if (d > MonoClock::duration::zero() && since > MonoClock::duration::max() - d)
    return MonoTime::max();
  if (d < MonoClock::duration::zero() && since < MonoClock::duration::min() - d)
    return MonoTime::min();
  return t + d;
}

// Nanoseconds since the Unix epoch.
inline std::int64_t wallNanos() {
  const std::int64_t replay = replayNanos.load(std::memory_order_relaxed);
  if (replay != kNoReplayTime) return replay;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace feed
