// The synthetic book's random walk. Only the raw engine output is used (no std distributions),
// so a seed gives the same books with any standard library.
#include "book_gen.h"

#include <cmath>
#include <iterator>

namespace feedsim {

Instrument instrumentFor(const std::string& venue, const std::string& symbol) {
  Instrument in;
  bool binance = venue != "coinbase";
  auto starts = [&](const char* p) { return symbol.rfind(p, 0) == 0; };
  double mid = 100.0;
  if (starts("BTC")) mid = 60000.0;
  else if (starts("ETH")) mid = 3000.0;
  else if (starts("SOL")) mid = 150.0;
  if (binance) {
    in.priceDecimals = mid >= 10000 ? 1 : 2;
    in.sizeDecimals = 3;
    in.minLots = 1;
    in.maxLots = 20000;
  } else {
    in.priceDecimals = 2;
    in.sizeDecimals = 8;
    in.minLots = 100'000;          // 0.001
    in.maxLots = 1'000'000'000;    // 10
  }
  in.midTicks = static_cast<std::int64_t>(std::llround(mid * std::pow(10.0, in.priceDecimals)));
  return in;
}

BookGen::BookGen(std::uint64_t seed, Instrument inst) : inst_(inst), rng_(seed) {
  std::int64_t p = inst_.midTicks;
  for (int i = 0; i < inst_.levels && p > 1; ++i) {
    p -= 1 + (rng_() % 4 == 0 ? range(1, 3) : 0);
    if (p <= 0) break;
    bids_[p] = randomLots();
  }
  p = inst_.midTicks;
  for (int i = 0; i < inst_.levels; ++i) {
    p += 1 + (rng_() % 4 == 0 ? range(1, 3) : 0);
    asks_[p] = randomLots();
  }
}

std::int64_t BookGen::randomLots() {
  double lo = std::log(static_cast<double>(inst_.minLots));
  double hi = std::log(static_cast<double>(inst_.maxLots));
  auto lots = static_cast<std::int64_t>(std::exp(lo + unit() * (hi - lo)));
  return lots < inst_.minLots ? inst_.minLots : lots;
}

int BookGen::depthIndex(std::size_t count) {
  if (count == 0) return 0;
  // Geometric with mean about 8: activity gathers near the top of the book.
  int i = static_cast<int>(-std::log(1.0 - unit()) * 8.0);
  return i >= static_cast<int>(count) ? static_cast<int>(count) - 1 : i;
}

void BookGen::set(bool bid, std::int64_t price, std::int64_t size, std::vector<Change>& out) {
  if (bid) {
    if (size == 0) bids_.erase(price);
    else bids_[price] = size;
  } else {
    if (size == 0) asks_.erase(price);
    else asks_[price] = size;
  }
  out.push_back(Change{bid, price, size});
}

void BookGen::modify(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  if (n == 0) return add(bid, out);
  int i = depthIndex(n);
  std::int64_t price = bid ? std::next(bids_.begin(), i)->first : std::next(asks_.begin(), i)->first;
  set(bid, price, randomLots(), out);
}

void BookGen::add(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  bool deep = n < static_cast<std::size_t>(inst_.levels) && rng_() % 3 == 0;
  std::int64_t price;
  if (bid) {
    std::int64_t best = bids_.empty() ? inst_.midTicks - 1 : bids_.begin()->first;
    std::int64_t worst = bids_.empty() ? best : bids_.rbegin()->first;
    std::int64_t ceiling = asks_.empty() ? best + 1 : asks_.begin()->first;
    price = deep ? worst - range(1, 3) : best + 2 - range(0, 20);
    if (price >= ceiling) price = ceiling - 1;
    if (price <= 0 || bids_.count(price)) return modify(bid, out);
  } else {
    std::int64_t best = asks_.empty() ? inst_.midTicks + 1 : asks_.begin()->first;
    std::int64_t worst = asks_.empty() ? best : asks_.rbegin()->first;
    std::int64_t floor = bids_.empty() ? best - 1 : bids_.begin()->first;
    price = deep ? worst + range(1, 3) : best - 2 + range(0, 20);
    if (price <= floor) price = floor + 1;
    if (asks_.count(price)) return modify(bid, out);
  }
  set(bid, price, randomLots(), out);
}

void BookGen::remove(bool bid, std::vector<Change>& out) {
  std::size_t n = bid ? bids_.size() : asks_.size();
  if (n < 2) return add(bid, out);
  bool deep = n > static_cast<std::size_t>(inst_.levels) && rng_() % 2 == 0;
  std::int64_t price;
  if (bid) price = deep ? bids_.rbegin()->first : std::next(bids_.begin(), depthIndex(n))->first;
  else price = deep ? asks_.rbegin()->first : std::next(asks_.begin(), depthIndex(n))->first;
  set(bid, price, 0, out);
}

void BookGen::shiftMid(std::vector<Change>& out) {
  // The best level of one side goes away and the other side steps into the gap.
  bool up = rng_() % 2 == 0;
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

std::vector<Change> BookGen::step() {
  std::vector<Change> out;
  int n = 1 + static_cast<int>(rng_() % 4);
  if (rng_() % 20 == 0) n += static_cast<int>(range(5, 30));  // a burst
  for (int i = 0; i < n; ++i) {
    bool bid = rng_() % 2 == 0;
    std::size_t count = bid ? bids_.size() : asks_.size();
    double r = unit();
    auto target = static_cast<std::size_t>(inst_.levels);
    double addP = count < target ? 0.35 : 0.2;
    double removeP = count > target + target / 20 ? 0.4 : 0.2;
    if (r < 0.05) shiftMid(out);
    else if (r < 0.05 + addP) add(bid, out);
    else if (r < 0.05 + addP + removeP) remove(bid, out);
    else modify(bid, out);
  }
  return out;
}

std::optional<GenTrade> BookGen::trade(std::vector<Change>& changes) {
  bool takerBuys = rng_() % 2 == 0;
  if (takerBuys ? asks_.size() < 2 : bids_.size() < 2) return std::nullopt;
  std::int64_t price = takerBuys ? asks_.begin()->first : bids_.begin()->first;
  std::int64_t have = takerBuys ? asks_.begin()->second : bids_.begin()->second;
  std::int64_t size = have <= 1 ? have : 1 + static_cast<std::int64_t>(unit() * static_cast<double>(have));
  if (size > have) size = have;
  set(!takerBuys, price, have - size, changes);
  return GenTrade{takerBuys, price, size};
}

}  // namespace feedsim
