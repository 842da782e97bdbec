// Symbol tables: a record for every listed symbol, routes from native names, the later winning.
#include "venues/symbols.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "config/config.h"

namespace feed {
namespace {

std::string asWritten(const std::string& native) { return native; }

// The routes as native -> canonical, for comparing with a plain map.
std::unordered_map<std::string, std::string> routesOf(const SymbolTable<SymbolState>& t) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [native, state] : t.routes()) out[native] = state->canonical;
  return out;
}

TEST(VenueMapsTest, BooksForListedSymbolsAndLaterNativeWins) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD", "XBT-USD"};
  VenueConfig vc;
  vc.symbols = {{"BTC-USD", "BTCUSDT"},
                {"ETH-USD", "ethusdt"},
                {"XBT-USD", "BTCUSDT"},   // same native as BTC-USD, later in the list
                {"SOL-USD", "SOLUSDT"}};  // not configured at the top level
  SymbolTable<SymbolState> table(cfg, vc, asWritten);

  ASSERT_EQ(table.records().size(), 3u);
  for (const auto& s : cfg.symbols) {
    ASSERT_NE(table.byCanonical(s), nullptr) << s;
    EXPECT_EQ(table.byCanonical(s)->canonical, s);
  }
  EXPECT_NE(&table.byCanonical("BTC-USD")->book, &table.byCanonical("XBT-USD")->book);
  std::unordered_map<std::string, std::string> want = {{"BTCUSDT", "XBT-USD"},
                                                       {"ethusdt", "ETH-USD"}};
  EXPECT_EQ(routesOf(table), want);
  EXPECT_EQ(table.byNative("BTCUSDT"), table.byCanonical("XBT-USD"));
  EXPECT_EQ(table.byNative("ETHUSDT"), nullptr);  // matched as the route key is written
}

TEST(VenueMapsTest, UnmappedSymbolGetsABookButNoRoute) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD"};
  VenueConfig vc;
  vc.symbols = {{"BTC-USD", "BTC-USD"}, {"ETH-USD", ""}};
  SymbolTable<SymbolState> table(cfg, vc, asWritten);
  EXPECT_EQ(table.records().size(), 2u);
  std::unordered_map<std::string, std::string> want = {{"BTC-USD", "BTC-USD"}};
  EXPECT_EQ(routesOf(table), want);
}

}  // namespace
}  // namespace feed
