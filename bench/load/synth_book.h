// The load generator's own order book: integer ticks and lots around a fixed mid, changed in
// batches of distinct levels (sizes set, levels added and removed), so the frames built from its
// batches rebuild exactly this book in a client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace feedload {

struct LevelChange {
  bool bid = true;
  std::int64_t price = 0;  // ticks of 0.01
  std::int64_t size = 0;   // lots of 0.001; 0 removes the level
};

class SynthBook {
 public:
  using Bids = std::map<std::int64_t, std::int64_t, std::greater<>>;
  using Asks = std::map<std::int64_t, std::int64_t>;

  // About `levels` levels per side, every other tick below and above the mid.
  SynthBook(std::uint64_t seed, int levels);

  const Bids& bids() const { return bids_; }
  const Asks& asks() const { return asks_; }

  // `count` changes to distinct levels, already applied, most of them near the top of the book;
  // about a fifth remove a level and a fifth add one, so the book keeps its size.
  std::vector<LevelChange> step(int count);

  std::int64_t bestBid() const { return bids_.begin()->first; }
  std::int64_t bestAsk() const { return asks_.begin()->first; }
  std::uint64_t random() { return rng_(); }

 private:
  std::int64_t lots() { return 1 + static_cast<std::int64_t>(rng_() % 50000); }
  // A depth index into a side: small ones far more often, so the published top keeps moving.
  std::size_t depthIndex(std::size_t count);
  LevelChange change(bool bid);

  std::mt19937_64 rng_;
  std::int64_t mid_;
  // Ticks a side may reach away from the mid: the span the book starts with. A venue's book
  // that wandered past its first snapshot's deepest level would have the service refresh its
  // snapshot (at most 20 symbols a minute), which a saturated run compresses into a second.
  std::int64_t spread_;
  int levels_;
  Bids bids_;
  Asks asks_;
};

// Wire texts of ticks and lots: "650.25", "12.345".
void appendPrice(std::string& out, std::int64_t ticks);
void appendSize(std::string& out, std::int64_t lots);
double priceValue(std::int64_t ticks);
double sizeValue(std::int64_t lots);

}  // namespace feedload
