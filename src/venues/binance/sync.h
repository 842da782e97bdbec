// Keeps one symbol's book in step with Binance's diff-depth stream: diffs are buffered until a
// REST snapshot arrives, replayed onto it, then applied in sequence; a gap asks for a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "book/book.h"

namespace feed {

// One "depthUpdate" as decoded: update IDs "U", "u", "pu" and the level rows of "b" and "a",
// whose texts point into the message and die with it.
struct DepthDiffView {
  std::int64_t firstId = 0;  // U
  std::int64_t finalId = 0;  // u
  std::int64_t prevId = 0;   // pu: the final ID of the previous event
  std::span<const TextRow> bids;
  std::span<const TextRow> asks;
};

// The same diff owning its texts, as one that waits in the buffer long after its message is
// gone.
struct DepthDiff {
  std::int64_t firstId = 0;
  std::int64_t finalId = 0;
  std::int64_t prevId = 0;
  OwnedRows bids;
  OwnedRows asks;
};

class BinSyncer {
 public:
  static constexpr std::size_t kMaxBuffered = 5000;

  // snapshotLevels: the levels a side each snapshot is asked for (0: snapshots are whole books),
  // from which the book learns how far its snapshot reaches.
  explicit BinSyncer(OrderBook& book, std::size_t snapshotLevels = 0)
      : book_(book), snapshotLevels_(snapshotLevels) {}

  // A new connection lifetime: book and buffer dropped, a snapshot fetch is under way.
  void start();
  // True: the caller starts a snapshot fetch. A diff next in sequence is applied from the
  // message's own texts; only one that has to wait for a snapshot is copied.
  [[nodiscard]] bool onDiff(const DepthDiffView& d);
  // The same for a diff that owns its texts already: it moves into the buffer when it waits.
  [[nodiscard]] bool onDiff(DepthDiff d);
  // The book is known to be wrong though the sequence held (it stayed crossed): dropped as on a
  // gap. True: the caller starts a snapshot fetch.
  [[nodiscard]] bool resync();
  // True: the snapshot did not fit the buffered diffs; fetch again at once.
  [[nodiscard]] bool onSnapshot(std::int64_t id, std::span<const TextRow> bids,
                                std::span<const TextRow> asks);
  [[nodiscard]] bool onSnapshot(std::int64_t id, const OwnedRows& bids, const OwnedRows& asks) {
    return onSnapshot(id, bids.rows(), asks.rows());
  }

  // Read-only state, for tests and diagnostics.
  bool loaded() const;
  bool fetching() const;
  std::size_t buffered() const;
  std::int64_t lastU() const;

 private:
  // Applies d, or buffers what own() returns (a DepthDiff of d's texts) when d must wait.
  template <class Own>
  bool take(const DepthDiffView& d, Own own);
  // False on a gap; true when d was applied or is older than the snapshot.
  bool process(const DepthDiffView& d);
  void reset();

  OrderBook& book_;
  std::size_t snapshotLevels_;
  std::vector<DepthDiff> buf_;  // arrival order; empty whenever loaded_
  bool loaded_ = false;
  bool first_ = false;  // the next diff to apply is the first after the snapshot
  std::int64_t snapId_ = 0;
  std::int64_t lastU_ = 0;
  bool fetching_ = false;
};

}  // namespace feed
