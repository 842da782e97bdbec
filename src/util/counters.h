// Counts and gauges that the loop thread updates without a lock and that any thread may read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

// Durations counted into a few fixed buckets, with their sum, for a Prometheus histogram. Updated
// by one thread like Counter: no lock, no allocation; a reader sees each number whole, though
// a bucket and the sum may be one observation apart.
class LatencyHistogram {
 public:
  // Upper bounds in nanoseconds; a last bucket takes everything above them.
  static constexpr std::array<std::uint64_t, 9> kBoundsNs = {
      5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 1'000'000, 10'000'000, 100'000'000};

  void observe(std::int64_t ns) noexcept {
    const auto v = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
    std::size_t i = 0;
    while (i < kBoundsNs.size() && v > kBoundsNs[i]) ++i;
    bump(counts_[i], 1);
    bump(sumNs_, v);
  }
  // Observations in bucket i alone (not cumulative); i == kBoundsNs.size() is the last bucket.
  std::uint64_t bucket(std::size_t i) const noexcept {
    return counts_[i].load(std::memory_order_relaxed);
  }
  std::uint64_t count() const noexcept {
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }
  std::uint64_t sumNs() const noexcept { return sumNs_.load(std::memory_order_relaxed); }

 private:
  static void bump(std::atomic<std::uint64_t>& a, std::uint64_t n) noexcept {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::array<std::atomic<std::uint64_t>, kBoundsNs.size() + 1> counts_{};
  std::atomic<std::uint64_t> sumNs_{0};
};

}  // namespace feed
