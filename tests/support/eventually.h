// Waiting in a test for what another thread or process does: poll until it holds.
#pragma once

#include <chrono>
#include <thread>

namespace feed::test {

// Generous: the machines are shared with builds, and a wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(30);

// Polls cond every poll until it holds (true) or limit has passed (false).
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace feed::test
