// Cost of reading one Binance depth diff (20 levels a side) through the connector, against a
// full DOM parse of the same text as the yardstick: compare the two in one run.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "config.h"
#include "venue_binance.h"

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

void BM_BinanceHandleDepth(benchmark::State& state) {
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  cfg.venues = {VenueConfig{"binance_futures", "wss://x", "https://x", {{"BTC-USD", "BTCUSDT"}}}};
  BinanceVenue venue(cfg, cfg.venues[0]);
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

BENCHMARK(BM_BinanceHandleDepth);
BENCHMARK(BM_DomParseDepth);

}  // namespace
}  // namespace feed
