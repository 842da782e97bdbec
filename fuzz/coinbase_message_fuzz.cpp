// libFuzzer target: Coinbase feed messages, one per line, through the connector's decoder into
// its books and its sink. After every message each book view must be sane, and after a
// well-formed "snapshot" the book must hold exactly that snapshot's valid levels.
//   build-fuzz/coinbase_message_fuzz -timeout=5 CORPUS_DIR
#include <simdjson.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "venues/coinbase/handler.h"

namespace feed {
namespace {

// The products of the recorded capture and of the simulator, each its own canonical symbol.
const Config& fuzzConfig() {
  static const Config cfg = [] {
    Config c;
    c.symbols = {"BTC-USD",  "ETH-USD", "SKL-USD",  "SKL-BTC", "BAND-GBP", "NMR-EUR",
                 "BAND-BTC", "YFI-BTC", "DASH-BTC", "NU-GBP",  "CRV-EUR",  "SKL-GBP"};
    VenueConfig vc{"coinbase", "ws://127.0.0.1:1/coinbase", "", {}};
    for (const auto& s : c.symbols) vc.symbols[s] = s;
    c.venues = {vc};
    return c;
  }();
  return cfg;
}

struct CheckingSink final : Sink {
  void notify(std::string_view) override {}
  void trade(const Trade& t) override {
    FUZZ_CHECK(t.venue == "coinbase");
    FUZZ_CHECK(fuzzConfig().venues[0].symbols.count(t.symbol) == 1);
    FUZZ_CHECK(std::isfinite(t.price) && t.price > 0);
    FUZZ_CHECK(std::isfinite(t.size) && t.size > 0);
    FUZZ_CHECK(t.side == "buy" || t.side == "sell");
    std::string_view id = t.id;
    if (!id.empty() && id[0] == '-') id.remove_prefix(1);
    FUZZ_CHECK(!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos);
  }
  void volume(std::string_view venue, std::string_view, double vol) override {
    FUZZ_CHECK(venue == "coinbase");
    FUZZ_CHECK(std::isfinite(vol));
  }
};

// A "snapshot" the connector must apply: a JSON object with no repeated member whose listed
// members all have the types the feed's rules accept. Read on its own, apart from the decoder.
struct CleanSnapshot {
  std::string product;
  PriceMap bids, asks;
};

bool textOrNull(simdjson::dom::element v) { return v.is_null() || v.is_string(); }

bool rowsOf(simdjson::dom::element v, std::vector<TextRow>& out) {
  if (v.is_null()) return true;
  simdjson::dom::array list;
  if (v.get(list)) return false;
  for (simdjson::dom::element r : list) {
    TextRow row;
    if (!r.is_null()) {
      simdjson::dom::array cells;
      if (r.get(cells)) return false;
      for (simdjson::dom::element c : cells) {
        if (!textOrNull(c)) return false;
        std::string_view t;
        if (!c.is_null()) (void)c.get(t);
        if (row.count < row.cells.size()) row.cells[row.count] = t;
        ++row.count;
      }
    }
    out.push_back(row);
  }
  return true;
}

std::optional<CleanSnapshot> cleanSnapshot(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::object obj;
  if (parser.parse(text.data(), text.size()).get(obj)) return std::nullopt;
  static const std::set<std::string_view> kTexts = {"type",  "product_id", "time", "message",
                                                    "price", "size",       "side", "volume_24h"};
  std::set<std::string_view> seen;
  std::string_view type, product;
  std::vector<TextRow> bids, asks, changes;
  for (auto [key, value] : obj) {
    if (!seen.insert(key).second) return std::nullopt;
    if (kTexts.count(key)) {
      if (!textOrNull(value)) return std::nullopt;
      if (key == "type" && value.is_string()) (void)value.get(type);
      if (key == "product_id" && value.is_string()) (void)value.get(product);
    } else if (key == "trade_id") {
      std::int64_t n;
      if (!value.is_null() && value.get(n)) return std::nullopt;
    } else if (key == "bids" || key == "asks" || key == "changes") {
      if (!rowsOf(value, key == "bids" ? bids : key == "asks" ? asks : changes)) {
        return std::nullopt;
      }
    }
  }
  if (type != "snapshot" || !fuzzConfig().venues[0].symbols.count(std::string(product))) {
    return std::nullopt;
  }
  return CleanSnapshot{std::string(product), fuzz::snapshotSide(bids), fuzz::snapshotSide(asks)};
}

}  // namespace
}  // namespace feed

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  const Config& cfg = fuzzConfig();
  CoinbaseHandler venue(cfg, cfg.venues[0]);  // fresh books for every input
  CheckingSink sink;
  static simdjson::dom::parser oracleParser;
  std::map<std::string, std::uint64_t> versions;

  for (std::string_view line : fuzz::lines(data, size)) {
    std::string message(line);
    Status st = venue.handle(message, sink).status;
    // Only a venue error and a book that stayed crossed end the connection; the crossed book has
    // been emptied, to wait for the next snapshot.
    bool crossed = false;
    if (!st) {
      const std::string& e = st.error().text;
      crossed = e.rfind("book ", 0) == 0 && e.find(" crossed (bid ") != std::string::npos;
      FUZZ_CHECK(e.rfind("server error: ", 0) == 0 || crossed);
    }

    for (const auto& sym : cfg.symbols) {
      auto v = venue.view(sym, static_cast<int>(cfg.bookDepth), cfg.strategyDepthBps);
      if (!v) continue;
      fuzz::checkView(*v, static_cast<int>(cfg.bookDepth));
      FUZZ_CHECK(v->version >= versions[sym]);
      versions[sym] = v->version;
    }
    // A crossed snapshot that made the book cross for the third time in a row emptied it.
    if (auto snap = cleanSnapshot(oracleParser, line); snap && !crossed) {
      fuzz::checkBookHolds(venue.view(snap->product, fuzz::kAllLevels, cfg.strategyDepthBps),
                           snap->bids, snap->asks);
    }
  }
  return 0;
}
