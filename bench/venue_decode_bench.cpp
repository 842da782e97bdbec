// Cost of reading one Binance depth diff (20 levels a side) through the connector, against a
// full DOM parse of the same text as the yardstick: compare the two in one run. Beside it, the
// steady state of a synced book: Binance diffs of 10 levels in sequence and Coinbase l2update
// batches of 10 changes, applied to a book of 1000 levels a side.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "venues/binance/handler.h"
#include "venues/binance/sync.h"
#include "venues/coinbase/handler.h"

namespace feed {
namespace {

class NullSink final : public Sink {
 public:
  void notify(std::string_view) override { ++notifies; }
  void trade(const Trade&) override {}
  void volume(std::string_view, std::string_view, double) override {}
  long notifies = 0;
};

std::string depthFrame(std::int64_t u) {
  std::string rows[2];
  for (int side = 0; side < 2; ++side) {
    rows[side] = "[";
    for (int i = 0; i < 20; ++i) {
      if (i) rows[side] += ',';
      rows[side] += "[\"" + std::to_string(65000 + (side ? i : -i)) + ".10\",\"" +
                    std::to_string(i * 7 % 13) + ".250\"]";
    }
    rows[side] += "]";
  }
  return R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":1723100000123,)"
         R"("T":1723100000120,"s":"BTCUSDT","U":)" +
         std::to_string(u - 5) + R"(,"u":)" + std::to_string(u) + R"(,"pu":)" +
         std::to_string(u - 6) + R"(,"b":)" + rows[0] + R"(,"a":)" + rows[1] + "}}";
}

// A configuration of one venue carrying BTC-USD under its native name.
Config oneSymbol(const char* venue, const char* restUrl, const char* native) {
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  cfg.venues = {VenueConfig{venue, "wss://x", restUrl, {{"BTC-USD", native}}}};
  return cfg;
}

void BM_BinanceHandleDepth(benchmark::State& state) {
  const Config cfg = oneSymbol("binance_futures", "https://x", "BTCUSDT");
  BinanceHandler venue(cfg, cfg.venues[0]);
  NullSink sink;
  const std::string text = depthFrame(1000);
  std::string msg;
  msg.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) {
    msg.assign(text);
    benchmark::DoNotOptimize(venue.handle(msg, sink));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  if (sink.notifies == 0) state.SkipWithError("no diff was decoded");
}

// The yardstick: the DOM parser (runtime-dispatched kernels) parsing and walking the same text.
void BM_DomParseDepth(benchmark::State& state) {
  simdjson::dom::parser parser;
  const std::string text = depthFrame(1000);
  std::string msg;
  msg.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) {
    msg.assign(text);
    simdjson::dom::element doc;
    if (parser.parse(msg.data(), msg.size(), false).get(doc)) state.SkipWithError("parse");
    std::size_t cells = 0;
    for (auto side : {"b", "a"}) {
      for (simdjson::dom::element row : doc["data"][side].get_array())
        for (simdjson::dom::element cell : row.get_array())
          cells += cell.get_string().value().size();
    }
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The synced book's texts: kBookLevels prices a side a cent apart around 65000, the best at
// index 0, and sizes with the venues' trailing zeros.
constexpr int kBookLevels = 1000;
constexpr int kFrames = 1000;  // distinct frames, replayed

std::string priceText(bool bid, int depth) {
  const long cents = bid ? 6'500'000 - 1 - depth : 6'500'000 + 1 + depth;
  return std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1);
}

// Sizes of changes: every fifth one removes its level, which a later change puts back.
std::string sizeText(int k) {
  if (k % 5 == 0) return "0.000";
  return std::to_string(k % 97) + "." + std::to_string(100 + k * 37 % 1000).substr(1) + "0";
}

// Depth of change j of frame k: mostly near the top, as the venues' changes are.
int changeDepth(int k, int j) { return (k * 7 + j * 13) % (j < 3 ? 10 : 60); }

std::string levelRows(bool bid, int k) {
  std::string out = "[";
  for (int j = 0; j < 5; ++j) {
    if (j) out += ',';
    out += "[\"" + priceText(bid, changeDepth(k, j)) + "\",\"" + sizeText(k * 5 + j) + "\"]";
  }
  return out + "]";
}

// Frame k of the diff stream after a snapshot with lastUpdateId base: U = u = base + k.
std::string syncedDiff(std::int64_t base, int k) {
  const std::int64_t u = base + k;
  return R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":1723100000123,)"
         R"("T":1723100000120,"s":"BTCUSDT","U":)" +
         std::to_string(u) + R"(,"u":)" + std::to_string(u) + R"(,"pu":)" + std::to_string(u - 1) +
         R"(,"b":)" + levelRows(true, k) + R"(,"a":)" + levelRows(false, k) + "}}";
}

struct SnapshotRows {
  std::vector<std::string> texts;
  std::vector<TextRow> bids, asks;
};

SnapshotRows snapshotRows() {
  SnapshotRows s;
  s.texts.reserve(4 * kBookLevels);
  for (int side = 0; side < 2; ++side) {
    for (int d = 0; d < kBookLevels; ++d) {
      s.texts.push_back(priceText(side == 0, d));
      s.texts.push_back(sizeText(d * 3 + 1));
    }
  }
  for (int side = 0; side < 2; ++side) {
    for (int d = 0; d < kBookLevels; ++d) {
      const std::size_t i = static_cast<std::size_t>(2 * (side * kBookLevels + d));
      (side == 0 ? s.bids : s.asks).push_back(TextRow{{s.texts[i], s.texts[i + 1], {}}, 2});
    }
  }
  return s;
}

void BM_BinanceHandleSyncedDiff(benchmark::State& state) {
  const Config cfg = oneSymbol("binance_futures", "https://x", "BTCUSDT");
  BinanceHandler venue(cfg, cfg.venues[0]);
  BinSyncer& syncer = venue.state("BTC-USD")->syncer;
  NullSink sink;
  const SnapshotRows snap = snapshotRows();
  constexpr std::int64_t kBase = 1000;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
  for (int k = 0; k < kFrames; ++k) {
    frames.push_back(syncedDiff(kBase, k));
    bytes += frames.back().size();
  }
  std::string msg;
  msg.reserve(frames[0].size() * 2 + simdjson::SIMDJSON_PADDING);
  std::size_t k = 0;
  bool gap = false;
  for (auto _ : state) {
    if (k == 0) {  // the sequence starts again from a fresh snapshot
      state.PauseTiming();
      syncer.start();
      gap |= syncer.onSnapshot(kBase, snap.bids, snap.asks);
      state.ResumeTiming();
    }
    msg.assign(frames[k]);
    gap |= !venue.handle(msg, sink).fetch.empty();
    k = (k + 1) % frames.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes / frames.size()));
  if (gap || !syncer.loaded()) state.SkipWithError("the diffs did not apply in sequence");
}

std::string changeRows(int k) {
  std::string out = "[";
  for (int j = 0; j < 10; ++j) {
    if (j) out += ',';
    const bool bid = j % 2 == 0;
    out += std::string(bid ? R"(["buy",")" : R"(["sell",")") +
           priceText(bid, changeDepth(k, j / 2)) + "\",\"" + sizeText(k * 10 + j) + "\"]";
  }
  return out + "]";
}

void BM_CoinbaseHandleUpdate(benchmark::State& state) {
  const Config cfg = oneSymbol("coinbase", "", "BTC-USD");
  CoinbaseHandler venue(cfg, cfg.venues[0]);
  NullSink sink;
  std::string snapshot = R"({"type":"snapshot","product_id":"BTC-USD","bids":[)";
  for (int side = 0; side < 2; ++side) {
    if (side) snapshot += R"(],"asks":[)";
    for (int d = 0; d < kBookLevels; ++d) {
      if (d) snapshot += ',';
      snapshot += "[\"" + priceText(side == 0, d) + "\",\"" + sizeText(d * 3 + 1) + "\"]";
    }
  }
  snapshot += "]}";
  bool failed = !venue.handle(snapshot, sink).status;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
  for (int k = 0; k < kFrames; ++k) {
    frames.push_back(R"({"type":"l2update","product_id":"BTC-USD","changes":)" + changeRows(k) +
                     R"(,"time":"2024-08-08T07:00:00.123456Z"})");
    bytes += frames.back().size();
  }
  std::string msg;
  msg.reserve(frames[0].size() * 2 + simdjson::SIMDJSON_PADDING);
  std::size_t k = 0;
  for (auto _ : state) {
    msg.assign(frames[k]);
    failed |= !venue.handle(msg, sink).status;
    k = (k + 1) % frames.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes / frames.size()));
  if (failed) state.SkipWithError("an update failed");
}

BENCHMARK(BM_BinanceHandleDepth);
BENCHMARK(BM_BinanceHandleSyncedDiff);
BENCHMARK(BM_CoinbaseHandleUpdate);
BENCHMARK(BM_DomParseDepth);

}  // namespace
}  // namespace feed
