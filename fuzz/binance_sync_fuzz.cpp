// libFuzzer target: the Binance depth synchroniser and its book against a plain model of the
// sequencing rules, driven by a script of diffs, snapshots and restarts decoded from the input.
// Update IDs mostly continue the stream with small slips, so drops, first-diff bridges, gaps and
// failed replays all come up. After every step the synchroniser's answer, its state and the
// whole book must equal the model's: a diff applied out of order, or one lost, shows as a
// difference in the levels, the version or lastU.
//   build-fuzz/binance_sync_fuzz -timeout=5 CORPUS_DIR
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "venues/binance/sync.h"

namespace feed {
namespace {

// Level texts with the interesting parses: equal values written differently, zero and negative
// prices and sizes, words, and values beyond the double range.
constexpr std::string_view kPrices[] = {"100", "100.5", "101", "99",    "100.50",
                                        "0",   "-1",    "abc", "1e400", "1e-5"};
constexpr std::string_view kSizes[] = {"1", "2.5", "0", "-3", "x", "1e-400", "7", "0.000"};

struct ScriptDiff {
  std::int64_t firstId, finalId, prevId;
  std::vector<TextRow> bids, asks;
};

std::vector<TextRow> takeRows(FuzzedDataProvider& in) {
  std::vector<TextRow> rows(in.ConsumeIntegralInRange(0, 3));
  for (TextRow& r : rows) {
    r.cells[0] = kPrices[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPrices) - 1)];
    r.cells[1] = kSizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSizes) - 1)];
    r.count = in.ConsumeIntegralInRange(1, 3);  // a short row is skipped, a long one is fine
  }
  return rows;
}

// The sequencing rules and the book, written out plainly.
struct Model {
  PriceMap bids, asks;
  bool ready = false;
  std::uint64_t version = 0;
  std::vector<const ScriptDiff*> buf;
  bool loaded = false, first = false, fetching = false;
  std::int64_t snapId = 0, lastU = 0;

  static void applySide(PriceMap& side, const std::vector<TextRow>& rows) {
    for (const TextRow& r : rows) {
      auto l = parseLevel(r);
      if (!l) continue;
      if (l->size <= 0)
        side.erase(l->price);
      else
        side[l->price] = l->size;
    }
  }
  void resetBook() {
    bids.clear();
    asks.clear();
    ready = false;
    ++version;
  }
  void resetSync() {
    resetBook();
    buf.clear();
    loaded = first = false;
  }
  bool process(const ScriptDiff& d) {
    if (d.finalId < snapId) return true;
    if (first) {
      if (d.firstId > snapId) return false;
      first = false;
    } else if (d.prevId != lastU) {
      return false;
    }
    applySide(bids, d.bids);
    applySide(asks, d.asks);
    ++version;
    lastU = d.finalId;
    return true;
  }
  void start() {
    resetSync();
    fetching = true;
  }
  bool onDiff(const ScriptDiff& d) {
    if (!loaded) {
      if (buf.size() < BinSyncer::kMaxBuffered) buf.push_back(&d);
      return false;
    }
    if (process(d)) return false;
    resetSync();
    buf.push_back(&d);
    if (fetching) return false;
    fetching = true;
    return true;
  }
  bool onSnapshot(std::int64_t id, const std::vector<TextRow>& b, const std::vector<TextRow>& a) {
    bids = fuzz::snapshotSide(b);
    asks = fuzz::snapshotSide(a);
    ready = true;
    ++version;
    loaded = first = true;
    snapId = lastU = id;
    auto pending = std::move(buf);
    buf.clear();
    for (const ScriptDiff* d : pending) {
      if (!process(*d)) {
        resetSync();
        return true;
      }
    }
    fetching = false;
    return false;
  }
};

void checkSame(const BinSyncer& s, const OrderBook& book, const Model& m) {
  FUZZ_CHECK(s.loaded() == m.loaded);
  FUZZ_CHECK(s.fetching() == m.fetching);
  FUZZ_CHECK(s.buffered() == m.buf.size());
  FUZZ_CHECK(s.lastU() == m.lastU);
  FUZZ_CHECK(book.ready() == m.ready);
  FUZZ_CHECK(book.ready() == s.loaded());
  FUZZ_CHECK(book.version() == m.version);
  if (m.ready) fuzz::checkBookHolds(book.view(fuzz::kAllLevels, 25), m.bids, m.asks);
}

}  // namespace
}  // namespace feed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  FuzzedDataProvider in(data, size);
  OrderBook book;
  BinSyncer syncer(book);
  Model model;
  std::vector<std::unique_ptr<ScriptDiff>> diffs;  // the model's buffer points into these
  std::int64_t next = 100, prevFinal = 99;         // where an unbroken stream would go on

  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange(0, 7);
    if (op <= 5) {
      auto d = std::make_unique<ScriptDiff>();
      if (in.ConsumeIntegralInRange(0, 15) == 0) {  // now and then, any IDs at all
        d->firstId = in.ConsumeIntegral<std::int64_t>();
        d->finalId = in.ConsumeIntegral<std::int64_t>();
        d->prevId = in.ConsumeIntegral<std::int64_t>();
      } else {
        d->firstId = next + in.ConsumeIntegralInRange(-3, 2);
        d->finalId = d->firstId + in.ConsumeIntegralInRange(0, 3);
        d->prevId = prevFinal + (in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(-2, 2));
        next = d->finalId + 1;
        prevFinal = d->finalId;
      }
      d->bids = takeRows(in);
      d->asks = takeRows(in);
      DepthDiff real{d->firstId, d->finalId, d->prevId, OwnedRows(d->bids), OwnedRows(d->asks)};
      const bool fetch = syncer.onDiff(std::move(real));
      FUZZ_CHECK(fetch == model.onDiff(*d));
      diffs.push_back(std::move(d));
    } else if (op == 6) {
      const std::int64_t id = next + in.ConsumeIntegralInRange(-6, 3);
      auto b = takeRows(in);
      auto a = takeRows(in);
      const bool refetch = syncer.onSnapshot(id, b, a);
      FUZZ_CHECK(refetch == model.onSnapshot(id, b, a));
    } else {
      syncer.start();
      model.start();
    }
    checkSame(syncer, book, model);
  }
  return 0;
}
