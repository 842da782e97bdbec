// libFuzzer target: Binance combined-stream frames, one per line, through the connector: the
// frame envelope, the event head, aggTrade and 24hrTicker bodies, and depthUpdate diffs into the
// symbols' synchronisers and books. Frames alone never bring a snapshot, so every diff waits in
// a buffer: no book may become ready and no fetch may be asked for (a gap needs a snapshot
// first). The sequencing itself is fuzzed with snapshots by binance_sync_fuzz.
//   build-fuzz/binance_frame_fuzz -timeout=5 CORPUS_DIR
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "venues/binance/handler.h"

namespace feed {
namespace {

// The symbols of the recorded captures and of the simulator, each its own canonical symbol.
const Config& fuzzConfig() {
  static const Config cfg = [] {
    Config c;
    c.symbols = {"BTCUSDT", "ETHUSDT", "SUSHIUSDT", "AKROUSDT", "KEEPUSDT",
                 "CTKUSDT", "KSMUSDT", "YFIUSDT",   "DENTUSDT", "XMRUSDT"};
    VenueConfig vc{"binance_futures", "ws://127.0.0.1:1/binance", "http://127.0.0.1:1/binance", {}};
    for (const auto& s : c.symbols) vc.symbols[s] = s;
    c.venues = {vc};
    return c;
  }();
  return cfg;
}

struct CheckingSink final : Sink {
  void notify(std::string_view) override {}
  void trade(const Trade& t) override {
    FUZZ_CHECK(t.venue == "binance_futures");
    FUZZ_CHECK(fuzzConfig().venues[0].symbols.count(t.symbol) == 1);
    FUZZ_CHECK(std::isfinite(t.price) && t.price > 0);
    FUZZ_CHECK(std::isfinite(t.size) && t.size > 0);
    FUZZ_CHECK(t.side == "buy" || t.side == "sell");
    std::string_view id = t.id;
    if (!id.empty() && id[0] == '-') id.remove_prefix(1);
    FUZZ_CHECK(!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos);
  }
  void volume(std::string_view venue, std::string_view, double vol) override {
    FUZZ_CHECK(venue == "binance_futures");
    FUZZ_CHECK(std::isfinite(vol));
  }
};

}  // namespace
}  // namespace feed

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  const Config& cfg = fuzzConfig();
  BinanceHandler venue(cfg, cfg.venues[0]);
  CheckingSink sink;
  for (std::string_view line : fuzz::lines(data, size)) {
    std::string message(line);
    FUZZ_CHECK(venue.handle(message, sink).fetch.empty());
  }
  for (const auto& sym : cfg.symbols) FUZZ_CHECK(!venue.view(sym, 1, 25).has_value());
  return 0;
}
