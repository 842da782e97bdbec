// The cost the counters add to each venue message: finding the counter of a message type and
// incrementing it, against an atomic read-modify-write and a bare increment of a local.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ops/metrics.h"

namespace feed {
namespace {

// The type text comes from a decoded message at run time; the compiler must not see it.
void countMessage(benchmark::State& state, std::string type) {
  std::string_view kind = type;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kind);
    metrics().venue(VenueKind::coinbase).messages[kind].inc();
  }
  benchmark::DoNotOptimize(metrics().venue(VenueKind::coinbase).messages[kind].value());
}

// l2update is first in the list and by far the most frequent; a type nobody handles walks the
// whole list.
BENCHMARK_CAPTURE(countMessage, l2update, std::string("l2update"));
BENCHMARK_CAPTURE(countMessage, heartbeat, std::string("heartbeat"));
BENCHMARK_CAPTURE(countMessage, unknown_type, std::string("subscriptions"));

void BM_BinanceDepthUpdate(benchmark::State& state) {
  std::string type = "depthUpdate";
  std::string_view kind = type;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kind);
    metrics().venue(VenueKind::binanceFutures).messages[kind].inc();
  }
}
BENCHMARK(BM_BinanceDepthUpdate);

void BM_CounterInc(benchmark::State& state) {
  Counter& c = metrics().hubFramesWritten;
  for (auto _ : state) {
    c.inc();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CounterInc);

// What a counter shared by threads would cost: an atomic fetch-and-add.
void BM_AtomicFetchAdd(benchmark::State& state) {
  std::atomic<std::uint64_t> c{0};
  for (auto _ : state) {
    c.fetch_add(1, std::memory_order_relaxed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AtomicFetchAdd);

void BM_PlainIncrement(benchmark::State& state) {
  std::uint64_t c = 0;
  for (auto _ : state) {
    ++c;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PlainIncrement);

}  // namespace
}  // namespace feed
