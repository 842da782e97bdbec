// Records shared by the venues, the aggregator and the envelope builders.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/clock.h"

namespace feed {

struct Level {
  double price = 0;
  double size = 0;
  friend bool operator==(const Level&, const Level&) = default;
};

// A copy of the top of one book. A merged view carries only bids and asks.
inline constexpr double kCompleteCoverage = std::numeric_limits<double>::infinity();

// A copy of the top of one book, only of levels the book knows completely (see coverageBps).
struct BookView {
  std::vector<Level> bids;  // best first: descending price
  std::vector<Level> asks;  // best first: ascending price
  double near = 0;          // size within the band around the mid
  std::uint64_t version = 0;
  MonoTime updatedAt{};
  double nearBps = 0;  // the band near was measured over
  // The widest band around the mid, in bps, in which the book knows every level; infinite for a
  // book that knows the whole of both sides.
  double coverageBps = kCompleteCoverage;
};

// What says whether a book changed and whether it is fresh, without copying it.
struct BookStamp {
  std::uint64_t version = 0;
  MonoTime updatedAt{};
  double coverageBps = kCompleteCoverage;  // as in BookView
};

struct VenueView {
  std::string venue;
  BookView book;
};

struct Trade {
  std::string venue;
  std::string symbol;  // canonical
  double price = 0;
  double size = 0;
  std::string id;       // the venue's trade identifier as decimal text
  std::string side;     // "buy" or "sell"
  std::int64_t ts = 0;  // nanoseconds since the Unix epoch
};

}  // namespace feed
