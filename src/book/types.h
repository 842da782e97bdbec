// Records shared by the venues, the aggregator and the envelope builders.
#pragma once

#include <cstdint>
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
struct BookView {
  std::vector<Level> bids;  // best first: descending price
  std::vector<Level> asks;  // best first: ascending price
  double near = 0;          // size within the strategy band around the mid
  std::uint64_t version = 0;
  MonoTime updatedAt{};
};

// What says whether a book changed and whether it is fresh, without copying it.
struct BookStamp {
  std::uint64_t version = 0;
  MonoTime updatedAt{};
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
