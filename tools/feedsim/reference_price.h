// One market per base asset, priced by every venue that lists it: a seeded random walk that all
// of that market's books follow, so the venues stay within a tick or two of each other as
// arbitrage keeps real venues, and a merged book of them means something.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace feedsim {

class BookGen;

// The asset a symbol prices: "BTC-USD" -> "BTC" (up to the first '-'), "BTCUSDT" -> "BTC" (less a
// trailing quote asset: USDT, USDC, BUSD, FDUSD or USD), else the whole symbol; upper case.
// Symbols with the same base share one reference price.
std::string baseAsset(const std::string& symbol);

// The reference walk of one base, in units of a tenth of the finest tick any venue quotes it in.
// Only the raw engine output is used, so a seed gives the same walk with any standard library.
class ReferencePrice {
 public:
  // driftBpsPerStep: a steady move on top of the walk, in bps of the value per step.
  ReferencePrice(std::uint64_t seed, std::int64_t start, int decimals, double driftBpsPerStep = 0);

  int decimals() const { return decimals_; }
  std::uint64_t step() const { return step_; }
  std::int64_t value() const { return value_; }
  // Walks on to step (never back) and gives the value there.
  std::int64_t advanceTo(std::uint64_t step);

  // The most one step moves the walk, in units.
  static constexpr std::int64_t kMaxStep = 3;

 private:
  std::mt19937_64 rng_;
  std::int64_t floor_;
  int decimals_;
  double driftBpsPerStep_;
  double driftCarry_ = 0;  // the part of the drift not yet a whole unit
  std::uint64_t step_ = 0;
  std::int64_t value_;
};

// The highest bid and the lowest ask one venue's book may show at a step, in its own ticks.
struct Bounds {
  std::int64_t bidCap = 0;
  std::int64_t askFloor = 0;
};

class Markets;

// Where one venue's book of a market sits, one generator step at a time. Every book of a market
// takes the reference at the latest step any of them has reached, so a book that started late or
// missed ticks catches up instead of trailing. Each book keeps more than half the largest step of
// the walk clear on both sides of the reference, so two venues one step apart still do not cross;
// its own lean (now and then a tick or two wider on one side) sets its mid slightly off the
// others'.
class FairPrice {
 public:
  FairPrice(Markets& markets, std::string venue, const std::string& symbol, int priceDecimals,
            std::uint64_t seed);
  ~FairPrice();
  FairPrice(const FairPrice&) = delete;
  FairPrice& operator=(const FairPrice&) = delete;

  // Called once by the book this anchors, so the market can list it.
  void attach(const BookGen* book);
  Bounds current() const { return bounds_; }
  // The bounds at the next step.
  Bounds advance();

 private:
  Bounds boundsAt(std::int64_t reference) const;

  Markets& markets_;
  std::string venue_, symbol_, base_;
  ReferencePrice& reference_;
  std::int64_t unitsPerTick_;
  std::mt19937_64 rng_;
  std::uint64_t step_;
  int leanBid_ = 0, leanAsk_ = 0;  // extra ticks of spread on each side
  Bounds bounds_;
  const BookGen* book_ = nullptr;
};

// One venue's book of a market.
struct Listing {
  std::string venue, symbol;
  const BookGen* book = nullptr;
};

// The markets of one simulator run: their reference prices, the books that follow them, and the
// scripted divergences that move one venue away from the others.
class Markets {
 public:
  explicit Markets(std::uint64_t seed) : seed_(seed) {}

  // A deep market: Binance books this many levels a side (0: the usual thousand), and reference
  // prices made from now on drifting driftBpsPerStep a step. A drifting reference moves more
  // than kMaxStep a step, so books of two venues a step apart may cross: deep markets are for
  // one venue's books.
  void makeDeep(int binanceLevels, double driftBpsPerStep) {
    deepLevels_ = binanceLevels;
    driftBpsPerStep_ = driftBpsPerStep;
  }
  int deepLevels() const { return deepLevels_; }
  Markets(const Markets&) = delete;
  Markets& operator=(const Markets&) = delete;

  // The venues whose books follow a reference (the hub has none).
  static bool isMarketVenue(const std::string& venue) {
    return venue == "coinbase" || venue == "binance";
  }

  // The anchor of a new book of venue's symbol.
  std::unique_ptr<FairPrice> fairPrice(const std::string& venue, const std::string& symbol,
                                       std::uint64_t seed);
  ReferencePrice& reference(const std::string& base);

  void list(Listing listing) { listings_.push_back(std::move(listing)); }
  void unlist(const BookGen* book);
  // The books of base, in the order they were made.
  std::vector<Listing> listings(const std::string& base) const;

  // From now for duration, venue's books of base ("" for all of them) sit bps basis points off
  // the reference. A later divergence of the same venue and base replaces an earlier one.
  void diverge(const std::string& venue, const std::string& base, std::int64_t bps,
               std::chrono::milliseconds duration);
  // The divergence in force for venue's books of base, 0 if none.
  std::int64_t divergenceBps(const std::string& venue, const std::string& base) const;

 private:
  struct Divergence {
    std::int64_t bps = 0;
    std::chrono::steady_clock::time_point until;
  };

  std::uint64_t seed_;
  int deepLevels_ = 0;
  double driftBpsPerStep_ = 0;
  std::map<std::string, std::unique_ptr<ReferencePrice>> references_;
  std::vector<Listing> listings_;
  std::map<std::pair<std::string, std::string>, Divergence> divergences_;
};

}  // namespace feedsim
