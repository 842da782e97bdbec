// One venue's order book for one symbol: full snapshots, level updates, side-tagged changes and
// heartbeats in; sorted top-of-book views out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types.h"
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

// One side of a book, ordered by price (ascending), keyed by the exact parsed value.
using PriceMap = std::map<double, double>;

// The best `limit` levels of m: highest prices first when desc, lowest first otherwise.
std::vector<Level> topLevels(const PriceMap& m, bool desc, int limit);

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

 private:
  double near(double bps) const;

  PriceMap bids_;
  PriceMap asks_;
  bool ready_ = false;
  std::uint64_t version_ = 0;  // only grows, also across resets
  MonoTime updated_{};
};

}  // namespace feed
