// The choice of connector by the venue table's row.
#include "connectors/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "config/config.h"
#include "config/venue_table.h"

namespace feed {
namespace {

TEST(NewVenueTest, UnknownNameIsAnError) {
  Config cfg;
  VenueConfig vc;
  vc.name = "kraken\n";
  auto v = newVenue(cfg, vc);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "unknown venue \"kraken\\n\"");
}

// The venue table and the factory are one registry: every row builds its own connector.
TEST(NewVenueTest, EveryTableRowHasAConnector) {
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  for (const auto& row : kVenueTable) {
    VenueConfig vc;
    vc.name = row.name;
    vc.symbols = {{"BTC-USD", "BTCUSDT"}};
    auto v = newVenue(cfg, vc);
    ASSERT_TRUE(v) << row.name << ": " << v.error().text;
    EXPECT_EQ((*v)->name(), row.name);
    EXPECT_EQ(venueFacts(row.name), &row);
  }
}

}  // namespace
}  // namespace feed
