// The shared reference prices and the venue books' place around them.
#include "reference_price.h"

#include <algorithm>
#include <cctype>

#include "book_gen.h"
#include "json_text.h"

namespace feedsim {

namespace {

// More than half the largest step: two books a step apart keep at least a unit between them.
constexpr std::int64_t kMargin = ReferencePrice::kMaxStep / 2 + 1;

}  // namespace

// Upper-casing comes first, so "btc-usd" and "BTCUSDT" both give "BTC". A '-' in first place is
// not taken as a separator, since the base before it would be empty.
std::string baseAsset(const std::string& symbol) {
  std::string s = symbol;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto dash = s.find('-'); dash != std::string::npos && dash > 0) return s.substr(0, dash);
  // USD has to be tried last: "BTCFDUSD" also ends in "USD" and would otherwise give "BTCFD".
  for (const char* quote : {"USDT", "USDC", "BUSD", "FDUSD", "USD"}) {
    std::string q = quote;
    // The strict size test keeps the base from being empty, so a symbol that is just "USDT" stays
    // whole.
    if (s.size() > q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0)
      return s.substr(0, s.size() - q.size());
  }
  return s;
}

// The walk may not fall below a tenth of its start, nor below 1: a start of 1000 gives a floor of
// 100.
ReferencePrice::ReferencePrice(std::uint64_t seed, std::int64_t start, int decimals,
                               double driftBpsPerStep)
    : rng_(seed),
      floor_(std::max<std::int64_t>(1, start / 10)),
      decimals_(decimals),
      driftBpsPerStep_(driftBpsPerStep),
      value_(start) {}

// Books share this walk. The first to reach a step makes its draws; the others find step_ already
// there and read the same value.
std::int64_t ReferencePrice::advanceTo(std::uint64_t step) {
  for (; step_ < step; ++step_) {
    // The remainder runs from 0 to 6, so the move is -3 to 3.
    auto move = static_cast<std::int64_t>(rng_() % (2 * kMaxStep + 1)) - kMaxStep;
    // The fraction is carried so that small drifts still add up: 0.6 units a step moves nothing at
    // first, then 1.2 moves one unit and leaves 0.2.
    driftCarry_ += static_cast<double>(value_) * driftBpsPerStep_ / 10'000;
    const auto drift = static_cast<std::int64_t>(driftCarry_);  // whole units, towards zero
    driftCarry_ -= static_cast<double>(drift);
    value_ = std::max(floor_, value_ + move + drift);
  }
  return value_;
}

// The initialisers depend on member order: base_ finds reference_, which then gives the tick ratio
// and the starting step. With 3 reference decimals and 2 price decimals a tick is 10 units.
FairPrice::FairPrice(Markets& markets, std::string venue, const std::string& symbol,
                     int priceDecimals, std::uint64_t seed)
    : markets_(markets),
      venue_(std::move(venue)),
      symbol_(symbol),
      base_(baseAsset(symbol)),
      reference_(markets.reference(base_)),
      unitsPerTick_(pow10(std::max(0, reference_.decimals() - priceDecimals))),
      rng_(seed ^ 0x5851F42D4C957F2Dull),
      step_(reference_.step()) {
  bounds_ = boundsAt(reference_.value());
}

FairPrice::~FairPrice() {
  if (book_) markets_.unlist(book_);
}

void FairPrice::attach(const BookGen* book) {
  book_ = book;
  markets_.list(Listing{venue_, symbol_, book});
}

// A book at step 5 with the reference at 9 jumps to 9 without moving the walk; a book already at 9
// takes it to 10.
Bounds FairPrice::advance() {
  // Level with the market's furthest book, or one step past it.
  step_ = std::max(step_ + 1, reference_.step());
  std::int64_t value = reference_.advanceTo(step_);
  // The lean: mostly none, now and then a tick or two on one side, fading again.
  for (int* lean : {&leanBid_, &leanAsk_}) {
    // Each side draws once a step from the book's own generator, so leans never disturb the shared
    // walk. A lean shrinks with a chance of 10% and grows with 2%, staying within 0 to 2.
    std::uint64_t r = rng_() % 100;
    if (*lean > 0 && r < 10)
      --*lean;
    else if (*lean < 2 && r >= 98)
      ++*lean;
  }
  bounds_ = boundsAt(value);
  return bounds_;
}

// Rounding goes outwards. With fair 1000, 10 units a tick, a margin of 2 and no lean, the bid cap
// is 998 / 10 = 99 and the ask floor 1011 / 10 = 101.
Bounds FairPrice::boundsAt(std::int64_t reference) const {
  std::int64_t fair = reference + reference * markets_.divergenceBps(venue_, base_) / 10'000;
  // This keeps the bid at two ticks or more before the lean. A lean of 2 can still bring it to 0,
  // hence the later clamp to 1.
  fair = std::max(fair, 2 * kMargin + 2 * unitsPerTick_);
  Bounds b;
  b.bidCap = (fair - kMargin) / unitsPerTick_ - leanBid_;
  b.askFloor = (fair + kMargin + unitsPerTick_ - 1) / unitsPerTick_ + leanAsk_;
  b.bidCap = std::max<std::int64_t>(1, b.bidCap);
  return b;
}

// Made on first use and held by pointer, so the references kept by FairPrice stay valid as the map
// grows.
ReferencePrice& Markets::reference(const std::string& base) {
  auto it = references_.find(base);
  if (it != references_.end()) return *it->second;
  // A tenth of the finest tick of any venue, so every venue's grid lies on the reference's.
  Instrument coinbase = instrumentFor("coinbase", base), binance = instrumentFor("binance", base);
  const Instrument& finest = coinbase.priceDecimals >= binance.priceDecimals ? coinbase : binance;
  // The seed comes from the run's seed and the base's name, so the order in which markets are
  // first asked for does not change their walks.
  std::uint64_t seed = seed_ * 0x9E3779B97F4A7C15ull + stableHash("reference:" + base);
  auto& ref = references_[base] = std::make_unique<ReferencePrice>(
      seed, finest.midTicks * 10, finest.priceDecimals + 1, driftBpsPerStep_);
  return *ref;
}

std::unique_ptr<FairPrice> Markets::fairPrice(const std::string& venue, const std::string& symbol,
                                              std::uint64_t seed) {
  return std::make_unique<FairPrice>(*this, venue, symbol,
                                     instrumentFor(venue, symbol).priceDecimals, seed);
}

void Markets::unlist(const BookGen* book) {
  std::erase_if(listings_, [&](const Listing& l) { return l.book == book; });
}

// base must be in upper case, as baseAsset gives it. The copies hold plain pointers, good only
// while their books live.
std::vector<Listing> Markets::listings(const std::string& base) const {
  std::vector<Listing> out;
  for (const auto& l : listings_)
    if (baseAsset(l.symbol) == base) out.push_back(l);
  return out;
}

void Markets::diverge(const std::string& venue, const std::string& base, std::int64_t bps,
                      std::chrono::milliseconds duration) {
  divergences_[{venue, base}] = Divergence{bps, std::chrono::steady_clock::now() + duration};
}

std::int64_t Markets::divergenceBps(const std::string& venue, const std::string& base) const {
  auto now = std::chrono::steady_clock::now();
  // An entry for this base wins over the venue-wide one, even with 0 bps. Once expired it is
  // passed over, and the venue-wide entry can apply again.
  for (const auto& key : {std::pair{venue, base}, std::pair{venue, std::string()}}) {
    auto it = divergences_.find(key);
    if (it != divergences_.end() && now < it->second.until) return it->second.bps;
  }
  return 0;
}

}  // namespace feedsim
