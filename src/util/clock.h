// Time sources. Elapsed times (back-off, staleness, publication gaps) use the monotonic clock;
// "ts" on the wire uses the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace feed {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;  // MonoTime{} is "never": earlier than any real time

inline MonoTime monoNow() { return MonoClock::now(); }

// Nanoseconds since the Unix epoch.
inline std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace feed
