// Counts and gauges that the loop thread updates without a lock and that any thread may read.
#pragma once

#include <atomic>
#include <cstdint>

namespace feed {

// A count that only grows. Every task runs on the one loop thread, so an increment is a relaxed
// load and store rather than an atomic read-modify-write: it costs what a plain increment does,
// and a reader on another thread (a test) still sees whole values. Were the loop ever run on
// several threads, two increments of one counter at the same instant could lose one count, never
// tear the value.
class Counter {
 public:
  void inc() noexcept { add(1); }
  void add(std::uint64_t n) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A value that goes up and down (0/1 flags).
class Gauge {
 public:
  void set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

}  // namespace feed
