// A deterministic synthetic order book: a seeded random walk of levels in integer ticks and lots.
// Every change it makes is reported, so a feed built from its changes rebuilds the same book.
// Anchored to a market's reference price, it follows that price instead of walking on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reference_price.h"

namespace feedsim {

// 10^n for the decimal scales of prices and sizes (n >= 0, small).
inline std::int64_t pow10(int n) {
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// How a symbol's numbers look on the wire: prices in units of 10^-priceDecimals (one unit is one
// tick), sizes in units of 10^-sizeDecimals.
struct Instrument {
  std::int64_t midTicks = 10000;
  int priceDecimals = 2;
  int sizeDecimals = 8;
  std::int64_t minLots = 1;
  std::int64_t maxLots = 1000;
  int levels = 1000;  // per side, roughly
  // Half the levels sit on multiples of this many ticks: traders favour round prices, such as
  // the coarser tick of another venue of the same market, where the venues' levels then meet.
  std::int64_t roundTicks = 1;
};

// Coinbase-style ("BTC-USD") or Binance-style ("BTCUSDT") symbols; unknown bases get a generic one.
Instrument instrumentFor(const std::string& venue, const std::string& symbol);

struct Change {
  bool bid = true;
  std::int64_t price = 0;
  std::int64_t size = 0;  // 0 removes the level
};

struct GenTrade {
  bool takerBuys = true;
  std::int64_t price = 0;
  std::int64_t size = 0;
};

class BookGen {
 public:
  using Bids = std::map<std::int64_t, std::int64_t, std::greater<>>;
  using Asks = std::map<std::int64_t, std::int64_t>;

  // With a fair price, the book starts inside its bounds and follows them at every step.
  BookGen(std::uint64_t seed, Instrument inst, std::unique_ptr<FairPrice> fair = nullptr);
  BookGen(const BookGen&) = delete;  // the market lists books by address
  BookGen& operator=(const BookGen&) = delete;

  const Instrument& instrument() const { return inst_; }
  const Bids& bids() const { return bids_; }
  const Asks& asks() const { return asks_; }

  // One batch of changes, already applied. Batches are small with an occasional burst. An
  // anchored book first moves to the fair price's next bounds; otherwise, now and then, the top
  // of one side moves to the other so the mid walks.
  std::vector<Change> step();

  // A taker order against the best level of one side; the level's change is appended to changes.
  std::optional<GenTrade> trade(std::vector<Change>& changes);

  std::uint64_t nextRandom() { return rng_(); }
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::int64_t randomLots();
  std::int64_t maybeRound(bool bid, std::int64_t price);
  int depthIndex(std::size_t count);  // small indexes far more likely than deep ones
  void set(bool bid, std::int64_t price, std::int64_t size, std::vector<Change>& out);
  void modify(bool bid, std::vector<Change>& out);
  void add(bool bid, std::vector<Change>& out);
  void remove(bool bid, std::vector<Change>& out);
  void shiftMid(std::vector<Change>& out);
  void follow(Bounds bounds, std::vector<Change>& out);
  void fill(bool bid, std::vector<Change>& out);

  Instrument inst_;
  std::unique_ptr<FairPrice> fair_;
  Bounds bounds_;  // of an anchored book
  std::mt19937_64 rng_;
  Bids bids_;
  Asks asks_;
};

}  // namespace feedsim
