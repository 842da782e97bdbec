// Sums in integers at a common scale, so the merged sizes are exact decimals, not float sums.
#include "composite.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "book_gen.h"
#include "json_text.h"
#include "replay.h"

namespace feedsim {

namespace {

// Merges the books of one market into a single JSON answer. At most one book is chosen per venue,
// then each chosen book is rescaled to the finest decimals among them, its sizes are added into
// price-sorted maps, and each side is cut to the depth. A choice that cannot be made ends the work
// early with an error status and a reason. Nothing is kept between calls.
struct Summed {
  std::int64_t size = 0;
  int venues = 0;
};

// One side of every book at the common scale: price -> summed size.
template <class Order>
void addSide(std::map<std::int64_t, Summed, Order>& out, const auto& side, int depth,
             std::int64_t priceScale, std::int64_t sizeScale) {
  int n = 0;
  for (const auto& [ticks, lots] : side) {
    // Counts this venue's own levels, not the merged ones, so every venue contributes its full
    // depth.
    if (n++ >= depth) break;
    Summed& s = out[ticks * priceScale];
    s.size += lots * sizeScale;
    // Prices within one side are distinct, so each book adds at most one here and the count equals
    // the number of books at this price.
    ++s.venues;
  }
}

// The map's order decides what is best: bids come highest first, asks lowest first. summed is
// added to, not reset, so one counter can cover both sides.
template <class Order>
std::vector<Row> topRows(const std::map<std::int64_t, Summed, Order>& side, int depth,
                         int priceDecimals, int sizeDecimals, int& summed) {
  std::vector<Row> rows;
  for (const auto& [price, s] : side) {
    if (static_cast<int>(rows.size()) >= depth) break;
    rows.emplace_back(fixedText(price, priceDecimals), fixedText(s.size, sizeDecimals));
    if (s.venues > 1) ++summed;
  }
  return rows;
}

}  // namespace

CompositeAnswer compositeBook(const Markets& markets, const std::string& symbol, int depth,
                              const std::map<std::string, std::string>& picks) {
  const std::string base = baseAsset(symbol);
  std::vector<Listing> chosen;
  std::map<std::string, std::vector<Listing>> byVenue;
  for (const auto& l : markets.listings(base)) byVenue[l.venue].push_back(l);
  for (const auto& [venue, books] : byVenue) {
    auto pick = picks.find(venue);
    // Only venues that list the market are visited, so a pick for any other venue has no effect.
    // Symbols are compared without regard to case.
    if (pick != picks.end()) {
      auto it = std::find_if(books.begin(), books.end(), [&](const Listing& l) {
        return strcasecmp(l.symbol.c_str(), pick->second.c_str()) == 0;
      });
      if (it == books.end())
        return {404, "{\"error\":" +
                         jsonString(venue + " has no book " + pick->second + " of " + base) + "}"};
      chosen.push_back(*it);
    } else if (books.size() == 1) {
      chosen.push_back(books.front());
    } else {
      std::string names;
      for (const auto& l : books) names += (names.empty() ? "" : ", ") + l.symbol;
      return {400, "{\"error\":" +
                       jsonString(venue + " has several books of " + base + " (" + names +
                                  "): choose one with " + venue + "=SYMBOL") +
                       "}"};
    }
  }
  if (chosen.empty())
    return {404, "{\"error\":" + jsonString("no venue has a book of " + base) + "}"};

  int priceDecimals = 0, sizeDecimals = 0;
  for (const auto& l : chosen) {
    priceDecimals = std::max(priceDecimals, l.book->instrument().priceDecimals);
    sizeDecimals = std::max(sizeDecimals, l.book->instrument().sizeDecimals);
  }
  std::map<std::int64_t, Summed, std::greater<>> bids;
  std::map<std::int64_t, Summed> asks;
  std::string books;
  for (const auto& l : chosen) {
    const Instrument& in = l.book->instrument();
    // The exponent cannot be negative, as priceDecimals is the maximum over the chosen books. With
    // 2 decimals against a maximum of 4, 10050 ticks become 1005000, still 100.50.
    std::int64_t priceScale = pow10(priceDecimals - in.priceDecimals);
    std::int64_t sizeScale = pow10(sizeDecimals - in.sizeDecimals);
    addSide(bids, l.book->bids(), depth, priceScale, sizeScale);
    addSide(asks, l.book->asks(), depth, priceScale, sizeScale);
    books += std::string(books.empty() ? "" : ",") + "{\"venue\":" + jsonString(l.venue) +
             ",\"symbol\":" + jsonString(l.symbol) + "}";
  }
  int summed = 0;
  auto bidRows = topRows(bids, depth, priceDecimals, sizeDecimals, summed);
  auto askRows = topRows(asks, depth, priceDecimals, sizeDecimals, summed);
  return {200, R"({"venue":"composite","symbol":)" + jsonString(symbol) + R"(,"base":)" +
                   jsonString(base) + R"(,"books":[)" + books + R"(],"summed_levels":)" +
                   std::to_string(summed) + ',' + sidesJson(bidRows, askRows) + '}'};
}

}  // namespace feedsim
