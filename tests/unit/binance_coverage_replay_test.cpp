// The real Binance captures replayed through the handler with the coverage refresh off (they
// hold one snapshot each): how many levels the views would publish from beyond the snapshot's
// reach if books showed everything they hold, and what the views publish instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "json/read.h"
#include "paths.h"
#include "recording_sink.h"
#include "venues/binance/decode.h"
#include "venues/binance/handler.h"

namespace feed {
namespace {

std::string binanceDir() { return test::sharedDataDir() + "/real/binance_usdm/"; }

struct Replayed {
  int views = 0;
  int viewsBeyond = 0;     // views of the whole book holding levels past the edge
  int levelsBeyond = 0;    // those levels, summed over the views
  int viewsShortened = 0;  // covered views with a side shorter than the whole book's
  int levelsInCoveredViews = 0, levelsInWholeViews = 0;
  int bandNarrowed = 0;                // views whose coverage is narrower than the band
  double longestShortenedSeconds = 0;  // capture time
};

// Every line of a gzip file, in order.
template <class Fn>
void eachLine(const std::string& path, Fn fn) {
  FILE* pipe = popen(("gzip -dc '" + path + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string line;
  char chunk[1 << 16];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        line.push_back(chunk[i]);
        continue;
      }
      fn(line);
      line.clear();
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << path;
}

// The capture through a handler, and through a synchroniser of a book that takes every
// snapshot for the whole book, as books did before they knew their coverage.
Replayed replay(const std::string& file, int depth, double bandBps) {
  Config cfg;
  cfg.symbols = {"X"};
  cfg.bookDepth = depth;
  cfg.venues = {VenueConfig{"binance_futures", "wss://x", "https://x", {{"X", "BTCUSDT"}}}};
  if (file.find("ethusdt") != std::string::npos) cfg.venues[0].symbols["X"] = "ETHUSDT";
  BinanceHandler handler(cfg, cfg.venues[0]);
  handler.setCoverageRefresh(false);
  handler.startSync();
  BinSymbol& s = *handler.state("X");
  OrderBook whole;
  BinSyncer wholeSync(whole);
  wholeSync.start();
  json::Reader reader;
  BinMessage m;
  double edgeBid = 0, edgeAsk = 0;
  test::RecordingSink sink;
  Replayed r;
  double shortenedSince = -1;
  eachLine(binanceDir() + file, [&](const std::string& line) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) return;
    const double seconds = std::stod(line.substr(0, sp)) / 1e9;
    std::string body = line.substr(sp + 1);
    if (body.rfind("{\"lastUpdateId\"", 0) == 0) {
      auto snap = decodeBinanceSnapshot(body);
      ASSERT_TRUE(snap);
      EXPECT_TRUE(handler.applySnapshot(s, *snap, sink));
      EXPECT_FALSE(wholeSync.onSnapshot(snap->lastUpdateId, snap->bids, snap->asks));
      edgeBid = parseLevel(snap->bids.rows().back())->price;
      edgeAsk = parseLevel(snap->asks.rows().back())->price;
      return;
    }
    if (body.find("\"e\":\"depthUpdate\"") == std::string::npos) return;
    std::string copy = body;
    ASSERT_TRUE(decodeBinMessage(reader, copy, m) && m.headOk() && !m.diffWrong);
    EXPECT_FALSE(wholeSync.onDiff(DepthDiffView{m.firstId, m.finalId, m.prevId, m.bids, m.asks}));
    handler.handle(body, sink);
    if (!s.syncer.loaded()) return;

    auto covered = s.book.view(depth, bandBps);
    auto all = whole.view(depth, bandBps);
    ASSERT_TRUE(covered && all);
    ++r.views;
    int beyond = 0;
    for (const Level& l : all->bids) beyond += l.price < edgeBid;
    for (const Level& l : all->asks) beyond += l.price > edgeAsk;
    r.levelsBeyond += beyond;
    r.viewsBeyond += beyond > 0;
    for (const Level& l : covered->bids) EXPECT_GE(l.price, edgeBid);
    for (const Level& l : covered->asks) EXPECT_LE(l.price, edgeAsk);
    // What the covered view shows is the whole view's best levels, only fewer of them.
    EXPECT_TRUE(std::equal(covered->bids.begin(), covered->bids.end(), all->bids.begin()));
    EXPECT_TRUE(std::equal(covered->asks.begin(), covered->asks.end(), all->asks.begin()));
    const bool shortened =
        covered->bids.size() < all->bids.size() || covered->asks.size() < all->asks.size();
    if (shortened) {
      ++r.viewsShortened;
      if (shortenedSince < 0) shortenedSince = seconds;
      r.longestShortenedSeconds = std::max(r.longestShortenedSeconds, seconds - shortenedSince);
    } else {
      shortenedSince = -1;
    }
    r.levelsInWholeViews += static_cast<int>(all->bids.size() + all->asks.size());
    r.levelsInCoveredViews += static_cast<int>(covered->bids.size() + covered->asks.size());
    r.bandNarrowed += covered->coverageBps < bandBps;
  });
  return r;
}

// The BTCUSDT session's bids fell past its snapshot's deepest bid within minutes: views of the
// whole book published levels nobody knew to be complete; covered views publish none of them and
// are shorter instead, for as long as no new snapshot comes (the live service fetches one).
TEST(BinanceCoverageReplayTest, RealCapturesPublishNothingFromBeyondTheirSnapshot) {
  if (!std::filesystem::is_directory(binanceDir()))
    GTEST_SKIP() << "recorded Binance sessions not found at " << binanceDir();
  for (const char* file :
       {"hftbacktest_usdm_btcusdt_20240808.gz", "hftbacktest_usdm_ethusdt_20240808.gz"}) {
    SCOPED_TRACE(file);
    const Replayed r = replay(file, 40, 25);
    EXPECT_GT(r.views, 6000);
    std::cout << file << ": " << r.views << " views of 40 levels a side; without coverage "
              << r.viewsBeyond << " of them held " << r.levelsBeyond
              << " levels from beyond the snapshot; with it none, " << r.viewsShortened
              << " views shorter (" << r.levelsInWholeViews - r.levelsInCoveredViews
              << " levels left out, longest stretch " << r.longestShortenedSeconds
              << " s), band of 25 bps narrowed in " << r.bandNarrowed << " views\n";
    if (std::string(file).find("btcusdt") != std::string::npos) {
      EXPECT_GT(r.levelsBeyond, 0) << "the session the fault was seen in";
      EXPECT_EQ(r.viewsShortened, r.viewsBeyond);
    }
  }
}

}  // namespace
}  // namespace feed
