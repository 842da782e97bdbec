// The synthetic book's random walk. Only the raw engine output is used (no std distributions),
// so a seed gives the same books with any standard library.
#include "book_gen.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace feedsim {

// Any venue other than "coinbase" gets the Binance scales, and an unknown symbol falls back to a
// mid of 100. BTC at 60000 becomes 600,000 ticks with one decimal but 6,000,000 ticks on coinbase
// with two.
Instrument instrumentFor(const std::string& venue, const std::string& symbol) {
  Instrument in;
  bool binance = venue != "coinbase";
  auto starts = [&](const char* p) { return symbol.rfind(p, 0) == 0; };
  double mid = 100.0;
  if (starts("BTC"))
    mid = 60000.0;
  else if (starts("ETH"))
    mid = 3000.0;
  else if (starts("SOL"))
    mid = 150.0;
  if (binance) {
    in.priceDecimals = mid >= 10000 ? 1 : 2;
    in.sizeDecimals = 3;
    in.minLots = 1;
    in.maxLots = 20000;
  } else {
    in.priceDecimals = 2;
    in.sizeDecimals = 8;
    in.minLots = 100'000;        // 0.001
    in.maxLots = 1'000'000'000;  // 10
  }
  in.midTicks = static_cast<std::int64_t>(std::llround(mid * std::pow(10.0, in.priceDecimals)));
  // Binance quotes the largest markets a decimal coarser than Coinbase.
  if (!binance && mid >= 10000) in.roundTicks = 10;
  return in;
}

// The order of rng_ draws is part of the result: a draw added, dropped or moved changes what
// follows for the same seed. With a fair price, its bounds replace the instrument's own mid before
// any level is laid.
BookGen::BookGen(std::uint64_t seed, Instrument inst, std::unique_ptr<FairPrice> fair)
    : inst_(inst), fair_(std::move(fair)), rng_(seed) {
  std::int64_t bidTop = inst_.midTicks - 1, askBottom = inst_.midTicks + 1;
  if (fair_) {
    bounds_ = fair_->current();
    bidTop = bounds_.bidCap;
    askBottom = bounds_.askFloor;
    inst_.midTicks = (bidTop + askBottom) / 2;
    fair_->attach(this);
  }
  std::int64_t p = bidTop + 1;
  for (int i = 0; i < inst_.levels && p > 1; ++i) {
    // Levels sit mostly one tick apart, with a wider step one time in four. Rounding can put two
    // of them on the same price, so a side may start with fewer than inst_.levels entries.
    p -= 1 + (rng_() % 4 == 0 ? range(1, 3) : 0);
    if (p <= 0) break;
    bids_[maybeRound(true, p)] = randomLots();
  }
  p = askBottom - 1;
  for (int i = 0; i < inst_.levels; ++i) {
    p += 1 + (rng_() % 4 == 0 ? range(1, 3) : 0);
    asks_[maybeRound(false, p)] = randomLots();
  }
}

std::int64_t BookGen::maybeRound(bool bid, std::int64_t price) {
  // Rounded away from the spread, so a rounded level never crosses a bound.
  std::int64_t r = inst_.roundTicks;
  if (r <= 1 || rng_() % 2 == 0) return price;
  // With r = 10, a bid at 6,000,007 goes down to 6,000,000 and an ask at 6,000,003 up to
  // 6,000,010. An ask already on a multiple stays put.
  std::int64_t down = price / r * r;
  return bid ? std::max<std::int64_t>(down, r) : (down == price ? price : down + r);
}

// Uniform in the logarithm, so small sizes are as common per decade as large ones: between 100,000
// and 1,000,000,000 lots, a draw of 0.5 gives about 10,000,000. minLots must be above zero for the
// logarithm.
std::int64_t BookGen::randomLots() {
  double lo = std::log(static_cast<double>(inst_.minLots));
  double hi = std::log(static_cast<double>(inst_.maxLots));
  auto lots = static_cast<std::int64_t>(std::exp(lo + unit() * (hi - lo)));
  // Truncation can land just under minLots. With minLots = 1 that would be 0, which set() takes as
  // a removal.
  return lots < inst_.minLots ? inst_.minLots : lots;
}

int BookGen::depthIndex(std::size_t count) {
  if (count == 0) return 0;
  // Geometric with mean about 8: activity gathers near the top of the book.
  int i = static_cast<int>(-std::log(1.0 - unit()) * 8.0);
  // The tail is clamped to the last level: a draw of 0.9 gives 18, which becomes 9 on a side with
  // ten levels.
  return i >= static_cast<int>(count) ? static_cast<int>(count) - 1 : i;
}

// size is the level's new total, not a difference, and zero removes it. One batch can name a price
// more than once, so changes must be applied in order.
void BookGen::set(bool bid, std::int64_t price, std::int64_t size, std::vector<Change>& out) {
  if (bid) {
    if (size == 0)
      bids_.erase(price);
    else
      bids_[price] = size;
  } else {
    if (size == 0)
      asks_.erase(price);
    else
      asks_[price] = size;
  }
  out.push_back(Change{bid, price, size});
}

void BookGen::modify(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  if (n == 0) return add(bid, out);
  int i = depthIndex(n);
  std::int64_t price =
      bid ? std::next(bids_.begin(), i)->first : std::next(asks_.begin(), i)->first;
  set(bid, price, randomLots(), out);
}

void BookGen::add(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  // Only a side short of its target grows at the far end; otherwise new levels land near the best
  // price.
  bool deep = n < static_cast<std::size_t>(inst_.levels) && rng_() % 3 == 0;
  std::int64_t price;
  if (bid) {
    std::int64_t best =
        bids_.empty() ? (fair_ ? bounds_.bidCap : inst_.midTicks - 1) : bids_.begin()->first;
    std::int64_t worst = bids_.empty() ? best : bids_.rbegin()->first;
    std::int64_t ceiling = asks_.empty() ? best + 1 : asks_.begin()->first;
    // ceiling is the first price a bid may not take, hence the + 1: bidCap itself is allowed.
    if (fair_) ceiling = std::min(ceiling, bounds_.bidCap + 1);
    price = deep ? worst - range(1, 3) : maybeRound(true, best + 2 - range(0, 20));
    // With best bid 100 and best ask 102, an unrounded offset of 0 asks for 102 and is pulled back
    // to 101, so the book never crosses.
    if (price >= ceiling) price = ceiling - 1;
    // A taken price is not overwritten here; modify() resizes a randomly picked level instead.
    if (price <= 0 || bids_.count(price)) return modify(bid, out);
  } else {
    std::int64_t best =
        asks_.empty() ? (fair_ ? bounds_.askFloor : inst_.midTicks + 1) : asks_.begin()->first;
    std::int64_t worst = asks_.empty() ? best : asks_.rbegin()->first;
    std::int64_t floor = bids_.empty() ? best - 1 : bids_.begin()->first;
    if (fair_) floor = std::max(floor, bounds_.askFloor - 1);
    price = deep ? worst + range(1, 3) : maybeRound(false, best - 2 + range(0, 20));
    if (price <= floor) price = floor + 1;
    if (asks_.count(price)) return modify(bid, out);
  }
  set(bid, price, randomLots(), out);
}

void BookGen::remove(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  // The last level of a side is never removed here; the side gains one instead.
  if (n < 2) return add(bid, out);
  bool deep = n > static_cast<std::size_t>(inst_.levels) && rng_() % 2 == 0;
  std::int64_t price;
  if (bid)
    price = deep ? bids_.rbegin()->first : std::next(bids_.begin(), depthIndex(n))->first;
  else
    price = deep ? asks_.rbegin()->first : std::next(asks_.begin(), depthIndex(n))->first;
  set(bid, price, 0, out);
}

void BookGen::shiftMid(std::vector<Change>& out) {
  // The best level of one side goes away and the other side steps into the gap.
  bool up = rng_() % 2 == 0;
  // The side losing its best level needs a second one, so it can't end up empty. With bid 99 and
  // asks 101 and 103, ask 101 goes and the new bid lands at 101 or 100.
  if (up && asks_.size() > 1 && !bids_.empty()) {
    std::int64_t old = asks_.begin()->first;
    set(false, old, 0, out);
    set(true, old - (bids_.begin()->first + 1 < old ? range(0, 1) : 0), randomLots(), out);
  } else if (!up && bids_.size() > 1 && !asks_.empty()) {
    std::int64_t old = bids_.begin()->first;
    set(true, old, 0, out);
    set(false, old + (asks_.begin()->first - 1 > old ? range(0, 1) : 0), randomLots(), out);
  }
}

void BookGen::follow(Bounds bounds, std::vector<Change>& out) {
  // Stored first because fill() and later add() calls read bounds_.
  bounds_ = bounds;
  // Resting orders the fair price has moved through would have traded: they go.
  while (!bids_.empty() && bids_.begin()->first > bounds.bidCap)
    set(true, bids_.begin()->first, 0, out);
  while (!asks_.empty() && asks_.begin()->first < bounds.askFloor)
    set(false, asks_.begin()->first, 0, out);
  // Both sides are cleared before either is filled, since a new bid near bidCap could otherwise
  // meet a stale ask.
  fill(true, out);
  fill(false, out);
}

void BookGen::fill(bool bid, std::vector<Change>& out) {
  // Makers step into a wide gap at once: a side left more than this many ticks short of its
  // bound gets a few levels next to it.
  constexpr std::int64_t kGap = 2;
  constexpr int kLevels = 5;
  std::optional<std::int64_t> best;
  if (bid && !bids_.empty()) best = bids_.begin()->first;
  if (!bid && !asks_.empty()) best = asks_.begin()->first;
  std::int64_t bound = bid ? bounds_.bidCap : bounds_.askFloor;
  // With a bidCap of 1000, a best bid of 998 is close enough, while 990 triggers new levels from
  // just under or at the cap downwards. An empty side is always filled.
  if (best && (bid ? bound - *best : *best - bound) <= kGap) return;
  std::int64_t p = bid ? bound - range(0, 1) : bound + range(0, 1);
  for (int i = 0; i < kLevels; ++i) {
    // Stopping at the old best keeps the new levels from overwriting resting ones.
    if (bid ? p <= 0 || (best && p <= *best) : best && p >= *best) break;
    set(bid, p, randomLots(), out);
    p += bid ? -range(1, 2) : range(1, 2);
  }
}

std::vector<Change> BookGen::step() {
  std::vector<Change> out;
  // The bounds move before the random activity, so the adds below already respect the new ones.
  if (fair_) follow(fair_->advance(), out);
  int n = 1 + static_cast<int>(rng_() % 4);
  if (rng_() % 20 == 0) n += static_cast<int>(range(5, 30));  // a burst
  for (int i = 0; i < n; ++i) {
    bool bid = rng_() % 2 == 0;
    std::size_t count = bid ? bids_.size() : asks_.size();
    double r = unit();
    auto target = static_cast<std::size_t>(inst_.levels);
    // These odds pull each side back to its target. With 1000 levels wanted, adds outweigh
    // removals below 1000, removals win above 1050, and in between they balance. count is read
    // afresh for each action.
    double addP = count < target ? 0.35 : 0.2;
    double removeP = count > target + target / 20 ? 0.4 : 0.2;
    if (r < 0.05 && !fair_)
      shiftMid(out);
    else if (r < 0.05)
      modify(bid, out);  // an anchored book's mid moves with its fair price alone
    else if (r < 0.05 + addP)
      add(bid, out);
    else if (r < 0.05 + addP + removeP)
      remove(bid, out);
    else
      modify(bid, out);
  }
  return out;
}

// Takes from the best level of the side opposite the taker and appends the reduced level to
// changes. A side with fewer than two levels gives no trade, so trading never empties it.
std::optional<GenTrade> BookGen::trade(std::vector<Change>& changes) {
  bool takerBuys = rng_() % 2 == 0;
  if (takerBuys ? asks_.size() < 2 : bids_.size() < 2) return std::nullopt;
  std::int64_t price = takerBuys ? asks_.begin()->first : bids_.begin()->first;
  std::int64_t have = takerBuys ? asks_.begin()->second : bids_.begin()->second;
  // With 500 lots resting, a draw of 0.5 trades 251 and leaves 249; a draw of 0.999 takes all 500,
  // and the zero remainder removes the level.
  std::int64_t size =
      have <= 1 ? have : 1 + static_cast<std::int64_t>(unit() * static_cast<double>(have));
  if (size > have) size = have;
  set(!takerBuys, price, have - size, changes);
  return GenTrade{takerBuys, price, size};
}

}  // namespace feedsim
