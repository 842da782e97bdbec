// Order book sides are sorted arrays with the best price last (see BookSide): a view reads only
// the levels it returns (and those in the near band), and an update is a binary search plus a
// short move near the top.
#include "book/book.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/decimal.h"

namespace feed {
namespace {

// asked: the levels the snapshot was asked for, 0 for the whole side.
void storeSnapshotSide(BookSide& side, std::span<const TextRow> rows, std::size_t asked,
                       bool isBids) {
  std::vector<Level> levels;
  levels.reserve(rows.size());
  for (const TextRow& row : rows) {
    auto l = parseLevel(row);
    if (l && l->size > 0) levels.push_back(*l);
  }
  side.assign(levels);
  if (asked == 0 || rows.size() < asked) {
    side.setEdge(std::nullopt);
  } else if (!side.empty()) {
    side.setEdge(side.deepestPrice());
  } else {  // a full answer of nothing usable: nothing on this side is known
    constexpr double inf = std::numeric_limits<double>::infinity();
    side.setEdge(isBids ? inf : -inf);
  }
}

void applyRow(BookSide& side, const TextRow& row) {
  auto l = parseLevel(row);
  if (!l) return;
  if (l->size <= 0) {
    side.erase(l->price);
  } else {
    side.set(l->price, l->size);
  }
}

void applySide(BookSide& side, std::span<const TextRow> rows) {
  for (const TextRow& row : rows) applyRow(side, row);
}

}  // namespace

OwnedRows::OwnedRows(std::span<const TextRow> rows) {
  size_t total = 0;
  for (const TextRow& r : rows) {
    for (std::string_view c : r.cells) total += c.size();
  }
  if (total > 0)
    text_ = std::make_unique_for_overwrite<char[]>(total);  // every byte is copied over
  rows_.reserve(rows.size());
  char* out = text_.get();
  for (const TextRow& r : rows) {
    TextRow copy;
    copy.count = r.count;
    for (size_t i = 0; i < r.cells.size(); ++i) {
      std::string_view c = r.cells[i];
      if (!c.empty()) std::memcpy(out, c.data(), c.size());
      copy.cells[i] = std::string_view(out, c.size());
      out += c.size();
    }
    rows_.push_back(copy);
  }
}

std::optional<Level> parseLevel(const TextRow& row) {
  if (row.count < 2) return std::nullopt;
  auto price = parseDecimal(row.cells[0]);
  auto size = parseDecimal(row.cells[1]);
  if (!price || !size || *price <= 0) return std::nullopt;
  return Level{*price, *size};
}

// Most updates land a few levels from the top: steps of 1, 2, 4, ... levels down from the best
// bracket the place first, so a level d deep costs about 2 log d comparisons, not log n.
std::vector<Level>::iterator BookSide::find(double price) {
  std::size_t hi = levels_.size();  // the levels from hi up are not further than price
  std::size_t step = 1;
  while (step <= hi && !further(levels_[hi - step].price, price)) {
    hi -= step;
    step *= 2;
  }
  const std::size_t lo = step <= hi ? hi - step + 1 : 0;  // levels_[lo - 1] is further
  const auto first = levels_.begin();
  return std::lower_bound(first + static_cast<std::ptrdiff_t>(lo),
                          first + static_cast<std::ptrdiff_t>(hi), price,
                          [this](const Level& l, double p) { return further(l.price, p); });
}

void BookSide::set(double price, double size) {
  auto it = find(price);
  if (it != levels_.end() && it->price == price)
    it->size = size;
  else
    levels_.insert(it, Level{price, size});
}

void BookSide::erase(double price) {
  auto it = find(price);
  if (it != levels_.end() && it->price == price) levels_.erase(it);
}

void BookSide::assign(std::vector<Level>& levels) {
  // Stable, so the rows of one price keep their order and the last of each run is the latest.
  std::stable_sort(levels.begin(), levels.end(),
                   [this](const Level& a, const Level& b) { return further(a.price, b.price); });
  levels_.clear();
  levels_.reserve(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i + 1 < levels.size() && levels[i + 1].price == levels[i].price) continue;
    levels_.push_back(levels[i]);
  }
}

std::size_t BookSide::coveredSize() const {
  if (!edge_) return levels_.size();
  const double edge = *edge_;
  auto first = std::lower_bound(levels_.begin(), levels_.end(), edge,
                                [this](const Level& l, double p) { return further(l.price, p); });
  return static_cast<std::size_t>(levels_.end() - first);
}

std::vector<Level> BookSide::top(int limit) const {
  std::vector<Level> out;
  if (limit <= 0) return out;
  const std::size_t n = std::min(levels_.size(), static_cast<std::size_t>(limit));
  out.reserve(n);
  for (auto it = levels_.rbegin(); out.size() < n && covers(it->price); ++it) out.push_back(*it);
  return out;
}

double BookSide::sizeWithin(double bound) const {
  double sum = 0;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (isBids_ ? !(it->price >= bound) : !(it->price <= bound)) break;
    if (!covers(it->price)) break;
    sum += it->size;
  }
  return sum;
}

void OrderBook::reset() {
  bids_.clear();
  asks_.clear();
  bids_.setEdge(std::nullopt);
  asks_.setEdge(std::nullopt);
  ready_ = false;
  ++version_;
  crossedUpdates_ = 0;
}

void OrderBook::applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks) {
  applySnapshot(bids, asks, 0);
}

void OrderBook::applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks,
                              std::size_t asked) {
  storeSnapshotSide(bids_, bids, asked, true);
  storeSnapshotSide(asks_, asks, asked, false);
  ready_ = true;
  finishUpdate();
}

void OrderBook::switchTo(OrderBook&& book) {
  bids_ = std::move(book.bids_);
  asks_ = std::move(book.asks_);
  ready_ = book.ready_;
  finishUpdate();
}

void OrderBook::applyLevels(std::span<const TextRow> bids, std::span<const TextRow> asks) {
  applySide(bids_, bids);
  applySide(asks_, asks);
  finishUpdate();
}

void OrderBook::applyChanges(std::span<const TextRow> changes) {
  if (!ready_) return;  // dropped: a book that is not ready waits for its snapshot
  // A row changes its own side only, and the rows keep their order within each side: one pass
  // leaves the book as the bids and then the asks would.
  for (const TextRow& c : changes) {
    if (c.count < 3) continue;
    BookSide* side = c.cells[0] == "buy" ? &bids_ : c.cells[0] == "sell" ? &asks_ : nullptr;
    if (side) applyRow(*side, TextRow{{c.cells[1], c.cells[2], {}}, c.count - 1});
  }
  finishUpdate();
}

void OrderBook::finishUpdate() {
  ++version_;
  updated_ = monoNow();
  countCrossing();
}

void OrderBook::touch() {
  if (ready_) updated_ = monoNow();
}

std::optional<BookView> OrderBook::view(int depth, double nearBps) const {
  if (!ready_) return std::nullopt;
  BookView v;
  v.bids = bids_.top(depth);
  v.asks = asks_.top(depth);
  v.near = near(nearBps);
  v.version = version_;
  v.updatedAt = updated_;
  v.nearBps = nearBps;
  v.coverageBps = coverageBps();
  return v;
}

double OrderBook::coverageBps() const {
  if (bids_.empty() || asks_.empty()) return kCompleteCoverage;
  const double m = mid();
  double bps = kCompleteCoverage;
  if (auto e = bids_.edge()) bps = std::min(bps, (m - *e) / m * 10000);
  if (auto e = asks_.edge()) bps = std::min(bps, (*e - m) / m * 10000);
  return std::max(bps, 0.0);  // a top already past its edge knows no band at all
}

SideCoverage OrderBook::coverage(bool bids) const {
  const BookSide& side = bids ? bids_ : asks_;
  SideCoverage c;
  c.coveredSize = side.coveredSize();
  auto e = side.edge();
  if (!e) return c;
  c.complete = false;
  if (c.coveredSize > 0) {
    const double best = side.bestPrice();
    c.reachBps = (bids ? best - *e : *e - best) / best * 10000;
  }
  return c;
}

bool OrderBook::ready() const { return ready_; }

std::uint64_t OrderBook::version() const { return version_; }

MonoTime OrderBook::updated() const { return updated_; }

bool OrderBook::crossed() const {
  return !bids_.empty() && !asks_.empty() && bids_.bestPrice() >= asks_.bestPrice();
}

int OrderBook::crossedUpdates() const { return crossedUpdates_; }

// Called once per update, after both sides are applied: a side half done is no evidence.
void OrderBook::countCrossing() {
  if (!ready_ || !crossed()) {
    crossedUpdates_ = 0;
  } else if (crossedUpdates_ < std::numeric_limits<int>::max()) {  // a book nobody resyncs
    ++crossedUpdates_;
  }
}

std::optional<std::string> crossedTooLong(const OrderBook& book, std::string_view symbol) {
  if (book.crossedUpdates() < kCrossedUpdatesBeforeResync) return std::nullopt;
  auto v = book.view(1, 0);
  if (!v || v->bids.empty() || v->asks.empty()) return std::nullopt;  // cannot be: it is crossed
  return fmt::format("book {} crossed (bid {} >= ask {}) for {} updates", symbol, v->bids[0].price,
                     v->asks[0].price, book.crossedUpdates());
}

// The bids at or above lo are a run from the best bid down, and the asks at or below hi a run
// from the best ask up, crossed books included, so only the levels that count are visited.
double OrderBook::near(double bps) const {
  if (bids_.empty() || asks_.empty()) return 0;
  const double m = mid();
  const double t = bps / 10000;
  return bids_.sizeWithin((1 - t) * m) + asks_.sizeWithin((1 + t) * m);
}

}  // namespace feed
