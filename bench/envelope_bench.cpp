// Cost of building and encoding envelopes: an 80-level snapshot (the default depth of 40 per
// side) and drawing an identifier.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/write.h"
#include "publish/envelope_encode.h"
#include "publish/envelope_id.h"
#include "publish/mapper.h"

namespace feed {
namespace {

// Prices and sizes as venues send them: short decimals (what parsing "65000.5" gives).
BookView bookOf(int perSide) {
  BookView v;
  for (int i = 0; i < perSide; ++i) {
    v.bids.push_back({(650005 - 5 * i) / 10.0, (120000 + 1731 * i) / 1e8});
    v.asks.push_back({(650010 + 5 * i) / 10.0, (25000 + 333 * i) / 1e5});
  }
  return v;
}

// Computed values with up to 17 significant digits, which take the general digit search.
BookView computedBookOf(int perSide) {
  BookView v;
  for (int i = 0; i < perSide; ++i) {
    v.bids.push_back({65000.5 / 3 - 0.17 * i, 0.0012 / 7 + 0.01731 * i});
    v.asks.push_back({65001.0 / 3 + 0.17 * i, 0.25 / 7 + 0.003 * i});
  }
  return v;
}

// snapshotEnv: payload straight from the view, identifier, envelope record.
void BM_SnapshotEnv80(benchmark::State& state) {
  const Config cfg;
  const BookView v = bookOf(40);
  for (auto _ : state) {
    EnvelopePtr e = snapshotEnv(cfg, "BTC-USD", v);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SnapshotEnv80);

void BM_SnapshotEnv80Computed(benchmark::State& state) {
  const Config cfg;
  const BookView v = computedBookOf(40);
  for (auto _ : state) {
    EnvelopePtr e = snapshotEnv(cfg, "BTC-USD", v);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SnapshotEnv80Computed);

// What the hub writer does per snapshot on top: the compact pub frame.
void BM_SnapshotEnv80AndPubFrame(benchmark::State& state) {
  const Config cfg;
  const BookView v = bookOf(40);
  std::string frame;
  for (auto _ : state) {
    EnvelopePtr e = snapshotEnv(cfg, "BTC-USD", v);
    frame.clear();
    benchmark::DoNotOptimize(encodePubFrame(*e, frame));
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_SnapshotEnv80AndPubFrame);

// The dry-run writer's text: compact envelope, then the indented layout.
void BM_SnapshotEnv80Indented(benchmark::State& state) {
  const Config cfg;
  EnvelopePtr e = snapshotEnv(cfg, "BTC-USD", bookOf(40));
  std::string compact, text;
  for (auto _ : state) {
    compact.clear();
    text.clear();
    benchmark::DoNotOptimize(encodeEnvelope(*e, compact));
    benchmark::DoNotOptimize(indentJson(compact, text));
  }
}
BENCHMARK(BM_SnapshotEnv80Indented);

// One number of a snapshot on average: the prices and sizes of the book above.
void BM_NumberShortestForm(benchmark::State& state) {
  const BookView v = bookOf(40);
  std::vector<double> values;
  for (const Level& l : v.bids) values.insert(values.end(), {l.price, l.size});
  for (const Level& l : v.asks) values.insert(values.end(), {l.price, l.size});
  std::string out;
  out.reserve(64 * values.size());
  for (auto _ : state) {
    out.clear();
    for (double d : values) benchmark::DoNotOptimize(appendJsonNumber(out, d));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_NumberShortestForm);

void BM_NewEnvelopeId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(newEnvelopeId());
}
BENCHMARK(BM_NewEnvelopeId);

}  // namespace
}  // namespace feed
