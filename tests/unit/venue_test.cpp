// Symbol maps built for each connector, and the choice of connector by name.
#include <memory>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "config.h"
#include "venue.h"

namespace feed {
namespace {

// Checks that venueMaps makes one book per top-level symbol and maps a venue's native names back
// to the configured ones, and that newVenue returns an error for a name it does not know. StubBook
// takes the place of a real book.
struct StubBook {
  int id = 0;
};

TEST(VenueMapsTest, BooksForListedSymbolsAndLaterNativeWins) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD", "XBT-USD"};
  VenueConfig vc;
  vc.symbols = {{"BTC-USD", "BTCUSDT"},
                {"ETH-USD", "ethusdt"},
                {"XBT-USD", "BTCUSDT"},   // same native as BTC-USD, later in the list
                {"SOL-USD", "SOLUSDT"}};  // not configured at the top level
  std::unordered_map<std::string, std::unique_ptr<StubBook>> books;
  std::unordered_map<std::string, std::string> toCanon;
  venueMaps(cfg, vc, books, toCanon);

  ASSERT_EQ(books.size(), 3u);
  for (const auto& s : cfg.symbols) {
    ASSERT_TRUE(books.contains(s)) << s;
    EXPECT_NE(books[s], nullptr);
  }
  EXPECT_NE(books["BTC-USD"].get(), books["XBT-USD"].get());
  // BTC-USD and XBT-USD share the native name BTCUSDT, so the later XBT-USD wins here, though both
  // keep a book of their own. SOL-USD is missing because cfg.symbols does not list it.
  std::unordered_map<std::string, std::string> want = {{"BTCUSDT", "XBT-USD"},
                                                       {"ethusdt", "ETH-USD"}};
  EXPECT_EQ(toCanon, want);
}

TEST(VenueMapsTest, UnmappedSymbolGetsABookButNoRoute) {
  Config cfg;
  cfg.symbols = {"BTC-USD", "ETH-USD"};
  VenueConfig vc;
  vc.symbols = {{"BTC-USD", "BTC-USD"}, {"ETH-USD", ""}};
  std::unordered_map<std::string, std::unique_ptr<StubBook>> books;
  std::unordered_map<std::string, std::string> toCanon;
  venueMaps(cfg, vc, books, toCanon);
  EXPECT_EQ(books.size(), 2u);
  // The empty native name of ETH-USD adds no entry.
  std::unordered_map<std::string, std::string> want = {{"BTC-USD", "BTC-USD"}};
  EXPECT_EQ(toCanon, want);
}

TEST(NewVenueTest, UnknownNameIsAnError) {
  Config cfg;
  VenueConfig vc;
  // The newline must come out escaped in the error text.
  vc.name = "kraken\n";
  auto v = newVenue(cfg, vc);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "unknown venue \"kraken\\n\"");
}

}  // namespace
}  // namespace feed
