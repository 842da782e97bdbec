// One publication of a symbol that two venues quote with 1000-level books, all inside the
// strategy band as real BTC books are: after a change to one venue's book (what follows a venue
// message) and after changes to both.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "aggregate/aggregator.h"
#include "book/book.h"
#include "composite/strategy.h"
#include "writers/envelope_queue.h"

namespace feed {
namespace {

constexpr int kLevels = 1000;

// A venue holding one real order book.
class BookVenue final : public Venue {
 public:
  explicit BookVenue(std::string name) : name_(std::move(name)) {}

  std::optional<BookView> book(std::string_view, int depth, double nearBps) const override {
    return book_.view(depth, nearBps);
  }
  std::optional<BookStamp> bookStamp(std::string_view) const override {
    if (!book_.ready()) return std::nullopt;
    return BookStamp{book_.version(), book_.updated()};
  }
  std::string_view name() const override { return name_; }

  OrderBook book_;

 private:
  std::string name_;
};

// Texts of one side: kLevels prices 0.1 apart from 65000, best first, sizes varying.
std::vector<std::string> sideTexts(bool bids, int seed) {
  std::vector<std::string> texts;
  for (int i = 0; i < kLevels; ++i) {
    const int tenths = bids ? 650000 - i : 650001 + i;
    texts.push_back(std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));
    texts.push_back("0." + std::to_string(100 + (i * 37 + seed) % 900));
  }
  return texts;
}

std::vector<TextRow> rowsOf(const std::vector<std::string>& texts) {
  std::vector<TextRow> rows;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
    rows.push_back(TextRow{{texts[i], texts[i + 1], {}}, 2});
  return rows;
}

struct Setup {
  Setup() {
    cfg.name = "feed";
    cfg.symbols = {"BTC-USD"};
    cfg.bookDepth = 40;
    cfg.staleAfterMs = 3'600'000;
    for (int v = 0; v < 2; ++v) {
      venues.push_back(std::make_unique<BookVenue>(v == 0 ? "coinbase" : "binance_futures"));
      const auto bids = sideTexts(true, v), asks = sideTexts(false, v);
      venues.back()->book_.applySnapshot(rowsOf(bids), rowsOf(asks));
    }
    agg = std::make_unique<Aggregator>(CancelContext::makeRoot(), cfg,
                                       std::vector<Venue*>{venues[0].get(), venues[1].get()},
                                       *strategy, queue);
  }

  // A new size for the best bid of venue v: a new version, the same levels.
  void change(int v, std::int64_t n) {
    const std::string size = n % 2 ? "1.5" : "2.5";
    const TextRow row{{"65000.0", size, {}}, 2};
    venues[static_cast<std::size_t>(v)]->book_.applyLevels({&row, 1}, {});
  }

  void publish() {
    benchmark::DoNotOptimize(agg->publish("BTC-USD"));
    while (queue.tryPop()) {
    }
  }

  Config cfg;
  boost::asio::io_context io;  // never run: the queue needs an executor
  EnvelopeQueue queue{io.get_executor(), 16};
  std::unique_ptr<Strategy> strategy = newStrategy(StrategyKind::weightedMedian, 25);
  std::vector<std::unique_ptr<BookVenue>> venues;
  std::unique_ptr<Aggregator> agg;
};

void BM_PublishOneVenueChanged(benchmark::State& state) {
  Setup s;
  std::int64_t n = 0;
  for (auto _ : state) {
    s.change(0, ++n);
    s.publish();
  }
}
BENCHMARK(BM_PublishOneVenueChanged);

void BM_PublishBothVenuesChanged(benchmark::State& state) {
  Setup s;
  std::int64_t n = 0;
  for (auto _ : state) {
    s.change(0, ++n);
    s.change(1, n);
    s.publish();
  }
}
BENCHMARK(BM_PublishBothVenuesChanged);

// Nothing changed: the signature alone answers.
void BM_PublishUnchanged(benchmark::State& state) {
  Setup s;
  s.publish();
  for (auto _ : state) s.publish();
}
BENCHMARK(BM_PublishUnchanged);

}  // namespace
}  // namespace feed
