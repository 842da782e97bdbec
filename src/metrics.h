// The counters an operator reads at /metrics. One process-wide record: the connectors, the
// reconnect loop, the aggregator and the hub writer each count into it with one line, and the
// counting path neither allocates nor takes a lock. Values that can be read off the running
// service when asked (books, queue depth) are not kept here: see service_status.h.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Counters chosen by a short text from a fixed list (a message type, a reconnect label). The
// last name of the list takes every text the list does not name. The list is searched in
// order, so the most frequent name goes first.
template <std::size_t N>
class LabelledCounters {
 public:
  explicit constexpr LabelledCounters(const std::array<std::string_view, N>& names)
      : names_(names) {}

  Counter& operator[](std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (names_[i] == name) return counts_[i];
    return counts_[N - 1];
  }
  // (name, count) in list order.
  void forEach(const std::function<void(std::string_view, std::uint64_t)>& fn) const {
    for (std::size_t i = 0; i < N; ++i) fn(names_[i], counts_[i].value());
  }

 private:
  std::array<std::string_view, N> names_;
  std::array<Counter, N> counts_;
};

inline constexpr std::array<std::string_view, 8> kCoinbaseKinds = {
    "l2update", "heartbeat", "ticker", "match", "last_match", "snapshot", "error", "other"};
inline constexpr std::array<std::string_view, 4> kBinanceKinds = {"depthUpdate", "aggTrade",
                                                                  "24hrTicker", "other"};
inline constexpr std::array<std::string_view, 4> kReconnectLabels = {"coinbase", "binance",
                                                                     "norvane", "other"};
inline constexpr std::array<std::string_view, 4> kEnvelopeTypes = {"snapshot", "ticker", "trade",
                                                                   "other"};

// One venue connector's counts; venue is its configured name.
template <std::size_t Kinds>
struct VenueCounters {
  std::string_view venue;
  LabelledCounters<Kinds> messages;  // messages decoded, by their type ("other": none listed)
  Counter skipped;                   // messages dropped because they did not decode
  Counter bookResets;                // books emptied to be built again
  Counter crossedResyncs;            // books resynchronised because they stayed crossed

  VenueCounters(std::string_view name, const std::array<std::string_view, Kinds>& kinds)
      : venue(name), messages(kinds) {}
};

// The REST depth snapshots of the Binance connector.
class SnapshotCounters {
 public:
  static constexpr int kMaxStatus = 599;

  Counter requests;
  Counter noAnswer;   // no HTTP answer: connection, TLS, time limit
  Counter undecoded;  // a 200 answer whose body did not decode
  void failedWithStatus(int status) noexcept {
    byStatus_[status >= 100 && status <= kMaxStatus ? status : 0].inc();
  }
  // (status, count) for every HTTP status seen at least once; 0 stands for one out of range.
  std::vector<std::pair<int, std::uint64_t>> statuses() const;

 private:
  std::array<Counter, kMaxStatus + 1> byStatus_;
};

class Metrics {
 public:
  VenueCounters<kCoinbaseKinds.size()> coinbase{"coinbase", kCoinbaseKinds};
  VenueCounters<kBinanceKinds.size()> binance{"binance_futures", kBinanceKinds};
  Counter binanceSequenceGaps;
  SnapshotCounters binanceSnapshots;

  LabelledCounters<kReconnectLabels.size()> reconnects{kReconnectLabels};
  LabelledCounters<kEnvelopeTypes.size()> envelopesMade{kEnvelopeTypes};
  LabelledCounters<kEnvelopeTypes.size()> envelopesDropped{kEnvelopeTypes};  // queue was full

  Counter hubFramesWritten;
  Gauge hubConnected;  // 1 from the hub's acknowledgement until that connection ends

  // One publication of a symbol's merged book or quote (at most one per snapshot_interval_ms
  // and symbol, so the map look-up is never on a per-message path).
  void published(std::string_view symbol);
  std::vector<std::pair<std::string, std::uint64_t>> publications() const;  // by symbol

 private:
  std::map<std::string, std::uint64_t, std::less<>> publications_;
};

// The record every component counts into. Process-wide rather than passed along: the
// connectors are built through a fixed factory and by many tests directly, and a reference
// threaded through every constructor and the reconnect loop would touch all of them for what is
// one counter line each.
Metrics& metrics();

// Seconds since the Unix epoch at which the process started.
double processStartSeconds();

}  // namespace feed
