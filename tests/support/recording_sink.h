// A sink that records what a venue's handler reports, for the tests of every tier.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "book/types.h"
#include "book/venue.h"

namespace feed::test {

// Records every call a handler makes on its sink.
struct RecordingSink final : Sink {
  int notifies = 0;
  std::vector<Trade> trades;
  std::vector<std::tuple<std::string, std::string, double>> volumes;  // venue, symbol, volume

  void notify(std::string_view) override { ++notifies; }
  void trade(const Trade& t) override { trades.push_back(t); }
  void volume(std::string_view venue, std::string_view symbol, double vol) override {
    volumes.emplace_back(std::string(venue), std::string(symbol), vol);
  }
};

}  // namespace feed::test
