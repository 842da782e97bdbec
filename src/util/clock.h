// Time sources. Elapsed times (back-off, staleness, publication gaps) use the monotonic clock;
// "ts" on the wire uses the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace feed {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;  // MonoTime{} is "never": earlier than any real time

inline MonoTime monoNow() { return MonoClock::now(); }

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
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace feed
