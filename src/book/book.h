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
  double bestPrice() const { return levels_.back().price; }  // not empty
  // The best `limit` levels, best first.
  std::vector<Level> top(int limit) const;
  // The size of the levels from the best down to bound (bids: price >= bound, asks: <= bound).
  double sizeWithin(double bound) const;

 private:
  // True when price a lies further from the top than b.
  bool further(double a, double b) const { return isBids_ ? a < b : a > b; }
  std::vector<Level>::iterator find(double price);

  bool isBids_;
  std::vector<Level> levels_;  // furthest from the top first
};

class OrderBook {
 public:
  void reset();
  void applySnapshot(std::span<const TextRow> bids, std::span<const TextRow> asks);
  void applyLevels(std::span<const TextRow> bids, std::span<const TextRow> asks);
  void applyChanges(std::span<const TextRow> changes);
  void touch();
  // nullopt while no snapshot has been applied since creation or the last reset.
  std::optional<BookView> view(int depth, double nearBps) const;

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
