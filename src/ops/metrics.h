// The counters an operator reads at /metrics. One process-wide record: the connectors, the
// reconnect loop, the aggregator and the hub writer each count into it with one line, and the
// counting path neither allocates nor takes a lock. Values that can be read off the running
// service when asked (books, queue depth) are not kept here: see service_status.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/venue_table.h"
#include "util/counters.h"

namespace feed {

// Counters chosen by a short text from a fixed list (a message type, an envelope type). The last
// name of the list takes every text the list does not name. The list is searched in order, so
// the most frequent name goes first.
class LabelledCounters {
 public:
  static constexpr std::size_t kMaxNames = 8;

  explicit LabelledCounters(std::span<const std::string_view> names);

  Counter& operator[](std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < size_; ++i)
      if (names_[i] == name) return counts_[i];
    return counts_[size_ - 1];
  }
  // (name, count) in list order.
  void forEach(const std::function<void(std::string_view, std::uint64_t)>& fn) const {
    for (std::size_t i = 0; i < size_; ++i) fn(names_[i], counts_[i].value());
  }

 private:
  std::array<std::string_view, kMaxNames> names_{};
  std::array<Counter, kMaxNames> counts_;
  std::size_t size_ = 0;
};

inline constexpr std::string_view kEnvelopeTypes[] = {"snapshot", "ticker", "trade", "other"};

// One venue's counts, labelled by its row of the venue table.
struct VenueCounters {
  explicit VenueCounters(const VenueFacts& facts)
      : venue(facts.name), label(facts.label), messages(facts.messageKinds) {}

  std::string_view venue;     // its configuration name
  std::string_view label;     // its log and reconnect label
  LabelledCounters messages;  // messages decoded, by their type ("other": none listed)
  Counter skipped;            // messages dropped because they did not decode
  Counter bookResets;         // books emptied to be built again
  Counter crossedResyncs;     // books resynchronised because they stayed crossed
  Counter reconnects;         // connection lifetimes that ended and are made again
  // From the read that brought a trade to the hub write that sent its envelope.
  LatencyHistogram tradePublish;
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

// The recording of venue input (record/recorder.h). Each counter has one writer: the loop
// counts what the recorder's queue refused, the recorder's writer thread the rest.
struct RecordCounters {
  Counter written;            // records in files
  Counter droppedQueueFull;   // the writer thread fell behind
  Counter droppedWriteError;  // the disk refused them (full, a file-size limit, an I/O error)
};

// Counts by symbol, for events that come at most a few times a second: the map look-up is never
// on a per-message path.
class SymbolCounts {
 public:
  void inc(std::string_view symbol);
  std::vector<std::pair<std::string, std::uint64_t>> entries() const {  // by symbol
    return {counts_.begin(), counts_.end()};
  }

 private:
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class Metrics {
 public:
  Metrics();

  // By venue kind: every row of the venue table has its counters.
  VenueCounters& venue(VenueKind kind) noexcept { return venues_[indexOf(kind)]; }
  const std::array<VenueCounters, kVenueCount>& venues() const noexcept { return venues_; }
  // By configuration name; nullptr for a name no row has.
  VenueCounters* venueNamed(std::string_view name) noexcept {
    for (auto& v : venues_)
      if (v.venue == name) return &v;
    return nullptr;
  }

  Counter binanceSequenceGaps;
  SnapshotCounters binanceSnapshots;

  Counter hubReconnects;  // under the label "norvane", beside the venues' labels
  LabelledCounters envelopesMade{kEnvelopeTypes};
  LabelledCounters envelopesDropped{kEnvelopeTypes};  // the queue was full

  RecordCounters record;

  Counter hubFramesWritten;
  Gauge hubConnected;  // 1 from the hub's acknowledgement until that connection ends

  // One publication of a symbol's merged book or quote (at most one per snapshot_interval_ms
  // and symbol, so the map look-up is never on a per-message path).
  void published(std::string_view symbol) { publications_.inc(symbol); }
  std::vector<std::pair<std::string, std::uint64_t>> publications() const {
    return publications_.entries();
  }

  // A Binance book switched to a fresh snapshot before the market left its old one.
  void coverageRefreshed(std::string_view symbol) { coverageRefreshes_.inc(symbol); }
  std::vector<std::pair<std::string, std::uint64_t>> coverageRefreshes() const {
    return coverageRefreshes_.entries();
  }

 private:
  std::array<VenueCounters, kVenueCount> venues_;
  SymbolCounts publications_;
  SymbolCounts coverageRefreshes_;
};

// The record every component counts into. Process-wide rather than passed along: the
// connectors are built through a fixed factory and by many tests directly, and a reference
// threaded through every constructor and the reconnect loop would touch all of them for what is
// one counter line each.
Metrics& metrics();

// Seconds since the Unix epoch at which the process started.
double processStartSeconds();

}  // namespace feed
