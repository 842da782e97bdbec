// Order book sides are ordered maps, so a view reads only the levels it returns (and those in
// the near band) instead of copying and sorting a whole side, and an update stays O(log n).
#include "book.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/decimal.h"

namespace feed {
namespace {

void storeSnapshotSide(PriceMap& side, std::span<const TextRow> rows) {
  side.clear();
  for (const TextRow& row : rows) {
    auto l = parseLevel(row);
    if (l && l->size > 0) side.insert_or_assign(l->price, l->size);  // a later row wins
  }
}

void applySide(PriceMap& side, std::span<const TextRow> rows) {
  for (const TextRow& row : rows) {
    auto l = parseLevel(row);
    if (!l) continue;
    if (l->size <= 0) {
      side.erase(l->price);
    } else {
      side.insert_or_assign(l->price, l->size);
    }
  }
}

}  // namespace

OwnedRows::OwnedRows(std::span<const TextRow> rows) {
  size_t total = 0;
  for (const TextRow& r : rows) {
    for (std::string_view c : r.cells) total += c.size();
  }
  if (total > 0) text_ = std::make_unique<char[]>(total);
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

std::vector<Level> topLevels(const PriceMap& m, bool desc, int limit) {
  std::vector<Level> out;
  if (limit <= 0) return out;
  const size_t n = std::min(m.size(), static_cast<size_t>(limit));
  out.reserve(n);
  if (desc) {
    for (auto it = m.rbegin(); out.size() < n; ++it) out.push_back({it->first, it->second});
  } else {
    for (auto it = m.begin(); out.size() < n; ++it) out.push_back({it->first, it->second});
  }
  return out;
}

void OrderBook::reset() {
  bids_.clear();
  asks_.clear();
  ready_ = false;
  ++version_;
  crossedUpdates_ = 0;
}

void OrderBook::applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks) {
  storeSnapshotSide(bids_, bids);
  storeSnapshotSide(asks_, asks);
  ready_ = true;
  ++version_;
  updated_ = monoNow();
  countCrossing();
}

void OrderBook::applyLevels(std::span<const TextRow> bids, std::span<const TextRow> asks) {
  applySide(bids_, bids);
  applySide(asks_, asks);
  ++version_;
  updated_ = monoNow();
  countCrossing();
}

void OrderBook::applyChanges(std::span<const TextRow> changes) {
  if (!ready_) return;  // dropped: a book that is not ready waits for its snapshot
  // The rows keep their order within each side.
  std::vector<TextRow> bids, asks;
  for (const TextRow& c : changes) {
    if (c.count < 3) continue;
    std::vector<TextRow>* side = c.cells[0] == "buy"    ? &bids
                                 : c.cells[0] == "sell" ? &asks
                                                        : nullptr;
    if (!side) continue;
    side->push_back(TextRow{{c.cells[1], c.cells[2], {}}, c.count - 1});
  }
  {
    if (!ready_) return;  // dropped: a book that is not ready waits for its snapshot
  }
  // Taken again on purpose: a reset in between lands these rows in the emptied book, which
  // stays not ready until the next snapshot replaces them.
  applyLevels(bids, asks);
}

void OrderBook::touch() {
  if (ready_) updated_ = monoNow();
}

std::optional<BookView> OrderBook::view(int depth, double nearBps) const {
  if (!ready_) return std::nullopt;
  BookView v;
  v.bids = topLevels(bids_, true, depth);
  v.asks = topLevels(asks_, false, depth);
  v.near = near(nearBps);
  v.version = version_;
  v.updatedAt = updated_;
  return v;
}

bool OrderBook::ready() const { return ready_; }

std::uint64_t OrderBook::version() const { return version_; }

MonoTime OrderBook::updated() const { return updated_; }

bool OrderBook::crossed() const {
  return !bids_.empty() && !asks_.empty() && bids_.rbegin()->first >= asks_.begin()->first;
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
  const double mid = 0.5 * (bids_.rbegin()->first + asks_.begin()->first);
  const double t = bps / 10000;
  const double lo = (1 - t) * mid;
  const double hi = (1 + t) * mid;
  double sum = 0;
  for (auto it = bids_.rbegin(); it != bids_.rend() && it->first >= lo; ++it) sum += it->second;
  for (auto it = asks_.begin(); it != asks_.end() && it->first <= hi; ++it) sum += it->second;
  return sum;
}

}  // namespace feed
