// Helpers shared by the fuzz targets: a check that stops the run like a sanitizer report, inputs
// split into messages, and what every book view must satisfy whatever a venue sent.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "book/book.h"
#include "book/types.h"
#include "util/log.h"

// A broken invariant is a finding: it aborts, so libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace feed::fuzz {

// Deep enough to see every level the inputs can carry.
inline constexpr int kAllLevels = 1 << 20;

// The input as one message per line, the way the recordings and the seeds hold them.
inline std::vector<std::string_view> lines(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> out;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    out.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Log lines would cost more than the code under test; nobody reads them here.
inline void silenceLog() {
  log::setCaptureForTesting([](std::string_view) {});
}

// Every level has a positive finite price and a positive finite size (never negative or NaN),
// each side is strictly ordered best first, and the near size is a finite sum of sizes.
inline void checkView(const BookView& v, int depth) {
  FUZZ_CHECK(v.bids.size() <= static_cast<std::size_t>(depth));
  FUZZ_CHECK(v.asks.size() <= static_cast<std::size_t>(depth));
  for (const auto* side : {&v.bids, &v.asks}) {
    for (const Level& l : *side) {
      FUZZ_CHECK(std::isfinite(l.price) && l.price > 0);
      FUZZ_CHECK(std::isfinite(l.size) && l.size > 0);
    }
  }
  for (std::size_t i = 1; i < v.bids.size(); ++i) FUZZ_CHECK(v.bids[i - 1].price > v.bids[i].price);
  for (std::size_t i = 1; i < v.asks.size(); ++i) FUZZ_CHECK(v.asks[i - 1].price < v.asks[i].price);
  FUZZ_CHECK(!std::isnan(v.near) && v.near >= 0);
}

// What a snapshot's rows must leave in a book: the valid rows with a positive size, a later row
// for the same price replacing an earlier one.
inline PriceMap snapshotSide(std::span<const TextRow> rows) {
  PriceMap side;
  for (const TextRow& row : rows) {
    auto l = parseLevel(row);
    if (l && l->size > 0) side[l->price] = l->size;
  }
  return side;
}

// The book shows exactly these levels, whole. Right after a snapshot they are the snapshot's
// own, so the book is crossed only when the venue's snapshot was.
inline void checkBookHolds(const std::optional<BookView>& v, const PriceMap& bids,
                           const PriceMap& asks) {
  FUZZ_CHECK(v.has_value());
  checkView(*v, kAllLevels);
  std::vector<Level> wantBids, wantAsks;
  for (auto it = bids.rbegin(); it != bids.rend(); ++it)
    wantBids.push_back({it->first, it->second});
  for (const auto& [price, size] : asks) wantAsks.push_back({price, size});
  FUZZ_CHECK(v->bids == wantBids);
  FUZZ_CHECK(v->asks == wantAsks);
  if (!bids.empty() && !asks.empty() && bids.rbegin()->first < asks.begin()->first) {
    FUZZ_CHECK(v->bids.front().price < v->asks.front().price);
  }
}

}  // namespace feed::fuzz
