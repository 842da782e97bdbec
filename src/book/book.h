// One venue's order book for one symbol: full snapshots, level updates, side-tagged changes and
// heartbeats in; sorted top-of-book views out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "book/types.h"
#include "util/clock.h"

namespace feed {

// One row of texts as the venue sent it. count is the number of texts the venue sent (it may
// exceed 3); only the first three cells are kept. Level rows: price, size. Change rows: side,
// price, size.
struct TextRow {
  std::array<std::string_view, 3> cells{};
  std::uint32_t count = 0;
};

// Rows that own their texts, for rows that outlive the message they came from (buffered
// diffs). One text block and one row list; the rows' views point into the block, which a move
// does not relocate.
class OwnedRows {
 public:
  OwnedRows() = default;
  explicit OwnedRows(std::span<const TextRow> rows);  // copies the texts
  OwnedRows(OwnedRows&&) noexcept = default;
  OwnedRows& operator=(OwnedRows&&) noexcept = default;
  OwnedRows(const OwnedRows&) = delete;
  OwnedRows& operator=(const OwnedRows&) = delete;

  std::span<const TextRow> rows() const { return rows_; }
  size_t size() const { return rows_.size(); }

 private:
  std::unique_ptr<char[]> text_;
  std::vector<TextRow> rows_;
};

// Price and size of a level row; nullopt when the row is short, a text does not parse or the
// price is not above zero. The size is left for the caller to judge.
std::optional<Level> parseLevel(const TextRow& row);

// A side as an ordered map, ascending by the exact parsed price: the plain model the fuzz
// targets check a book against.
using PriceMap = std::map<double, double>;

// One side of a book: its levels in one array, sorted so that the best price comes last. Most
// updates land at or near the top, where an insert or erase moves few elements, and a view reads
// the top levels from contiguous memory instead of chasing tree nodes.
class BookSide {
 public:
  explicit BookSide(bool isBids) : isBids_(isBids) {}

  void set(double price, double size);  // adds the level or replaces its size
  void erase(double price);
  // Replaces the side with levels, where a later level of the same price wins.
  void assign(std::vector<Level>& levels);
  void clear() { levels_.clear(); }

  bool empty() const { return levels_.empty(); }
  std::size_t size() const { return levels_.size(); }
  double bestPrice() const { return levels_.back().price; }      // not empty
  double deepestPrice() const { return levels_.front().price; }  // not empty

  // The side's coverage: the deepest price down to which it is known level by level (bids: every
  // level at or above the edge, asks: at or below). nullopt: the whole side is known. Levels past
  // the edge are kept (diffs put them there) but nobody knows what lies between them.
  void setEdge(std::optional<double> edge) { edge_ = edge; }
  std::optional<double> edge() const { return edge_; }
  bool covers(double price) const { return !edge_ || !further(price, *edge_); }
  // The levels inside coverage.
  std::size_t coveredSize() const;
  // At least n levels lie inside coverage (coveredSize() >= n, in constant time).
  bool coversTop(std::size_t n) const {
    if (n == 0) return true;
    if (levels_.size() < n) return !edge_;
    return covers(levels_[levels_.size() - n].price);
  }

  // The best `limit` levels inside coverage, best first.
  std::vector<Level> top(int limit) const;
  // The size of the levels inside coverage from the best down to bound (bids: price >= bound,
  // asks: <= bound).
  double sizeWithin(double bound) const;

 private:
  // True when price a lies further from the top than b.
  bool further(double a, double b) const { return isBids_ ? a < b : a > b; }
  std::vector<Level>::iterator find(double price);

  bool isBids_;
  std::vector<Level> levels_;  // furthest from the top first
  std::optional<double> edge_;
};

// How much of one side a book knows, measured from its best price.
struct SideCoverage {
  bool complete = true;         // the whole side is known
  double reachBps = 0;          // best price to the edge, in bps of the best; 0 when complete
  std::size_t coveredSize = 0;  // levels inside coverage
};

class OrderBook {
 public:
  void reset();
  // A snapshot of the whole book: both sides are complete.
  void applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks);
  // A snapshot of at most `asked` levels a side (asked > 0): a side that came back with as many
  // rows as asked for is known only down to its deepest level; one with fewer is complete.
  void applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks,
                     std::size_t asked);
  void applyLevels(std::span<const TextRow> bids, std::span<const TextRow> asks);
  void applyChanges(std::span<const TextRow> changes);
  void touch();
  // nullopt while no snapshot has been applied since creation or the last reset. Only levels
  // inside coverage are shown and counted near: a view is shorter rather than holed.
  std::optional<BookView> view(int depth, double nearBps) const;
  BookStamp stamp() const { return {version_, updated_, coverageBps()}; }

  // The distance from the mid to the nearer edge of coverage, in bps of the mid: the widest band
  // that is known level by level. Infinite when both sides are complete or either is empty.
  double coverageBps() const;
  SideCoverage coverage(bool bids) const;
  const BookSide& side(bool bids) const { return bids ? bids_ : asks_; }
  // The sides of book take the place of this book's, coverage included, as one update.
  void switchTo(OrderBook&& book);

  bool ready() const;
  std::uint64_t version() const;
  MonoTime updated() const;

  // Both sides hold levels and the best bid is at or above the best ask.
  bool crossed() const;
  // The updates in a row (snapshots, level updates, changes) after which the book was ready and
  // crossed; 0 after a reset or any update that left it uncrossed.
  int crossedUpdates() const;

 private:
  double near(double bps) const;
  double mid() const { return 0.5 * (bids_.bestPrice() + asks_.bestPrice()); }  // neither empty
  // After a snapshot, level updates or changes: a new version, and the crossing counted.
  void finishUpdate();
  void countCrossing();

  BookSide bids_{true};
  BookSide asks_{false};
  bool ready_ = false;
  std::uint64_t version_ = 0;  // only grows, also across resets
  MonoTime updated_{};
  int crossedUpdates_ = 0;
};

// A venue's own book is never crossed once a whole message has been applied: the recorded
// sessions of both venues never are, and the connectors look only between messages, never
// between the two sides of one. A book that stays crossed has therefore missed an update, which
// nothing but a fresh snapshot repairs. Three in a row rather than one, so a cross the venue
// itself shows for a message or two costs neither a reconnect (Coinbase rebuilds every product's
// book) nor a snapshot, while a missed update, which never heals, is caught two messages later.
inline constexpr int kCrossedUpdatesBeforeResync = 3;

// The reason to resynchronise book, for a log line or a connection error:
// "book BTC-USD crossed (bid 101 >= ask 100) for 3 updates"; nullopt while it has been crossed
// for fewer than kCrossedUpdatesBeforeResync updates in a row. symbol is the venue's own name.
std::optional<std::string> crossedTooLong(const OrderBook& book, std::string_view symbol);

}  // namespace feed
