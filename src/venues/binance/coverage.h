// When a Binance book asks for a fresh snapshot because the market is moving out of what its
// last one covered, and how often it may.
//
// A depth snapshot holds at most kSnapshotLevels levels a side, and the diff stream reports only
// levels whose quantity changes, so a level resting past the snapshot's deepest level is in
// nobody's book until a snapshot reaches it. The book publishes only what lies inside coverage
// (book/book.h); as the top moves towards the edge its views shorten and its near band narrows.
// A refresh fetches a new snapshot before that happens, while the book goes on publishing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "book/book.h"
#include "util/clock.h"

namespace feed {

// The deepest snapshot the venue serves (limit=1000, request weight 20).
inline constexpr std::size_t kSnapshotLevels = 1000;

// The most diffs a refresh holds while its snapshot is on its way: ten seconds of a busy
// symbol. A fetch that takes longer is dropped rather than copy diffs it could no longer use.
inline constexpr std::size_t kRefreshMaxBuffered = 1000;

// A side is near its edge when fewer than twice the published depth of its levels lie inside
// coverage, or when its reach from the best price has shrunk to half of what its snapshot gave:
// the published depth is then still whole, and the near band still at least half of what a
// snapshot can give. Checked after every diff, so in constant time: the reach rule becomes a
// best price, fixed when the snapshot is applied, past which the side is near its edge.
class EdgeRule {
 public:
  explicit EdgeRule(int depth) : levels_(2 * static_cast<std::size_t>(depth > 0 ? depth : 0)) {}

  struct Trigger {
    bool bounded = false;
    double bestPast = 0;  // bids: a best bid below this is near the edge; asks: above
  };
  // For one side of a book whose snapshot was just applied.
  static Trigger arm(const OrderBook& book, bool bids);
  bool nearEdge(const OrderBook& book, bool bids, const Trigger& t) const;

 private:
  std::size_t levels_;
};

// The request budget of one connector's refreshes: at most one per symbol every
// kSymbolInterval, and across its symbols a bucket of kBurst refreshes refilled one per
// kRefill: 20 a minute sustained (400 of the venue's 2400 weight a minute), never more than 40 in
// one minute (800), whatever the number of symbols or the speed of the market. A symbol that
// finds the bucket empty keeps publishing its shorter views and asks again at its next diff.
class RefreshBudget {
 public:
  static constexpr MonoClock::duration kSymbolInterval = std::chrono::seconds(5);
  static constexpr MonoClock::duration kRefill = std::chrono::seconds(3);
  static constexpr int kBurst = 20;

  // True, and the refresh is counted, when a symbol last refreshed at lastStart may start one at
  // now.
  bool take(MonoTime now, MonoTime lastStart);

 private:
  void refill(MonoTime now);

  double tokens_ = kBurst;
  MonoTime refilledAt_{};
};

}  // namespace feed
