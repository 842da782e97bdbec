// Cost of a websocket frame to the hub: drawing its mask key, and masking an envelope-sized
// payload into the outgoing buffer, as the hub writer does per envelope.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "net/ws_protocol.h"

namespace feed::net::ws {
namespace {

void BM_MaskKey(benchmark::State& state) {
  MaskKeys keys;
  for (auto _ : state) {
    std::uint32_t k = keys.next();
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MaskKey);

// One text frame per iteration into a buffer that keeps its capacity; sizes of a trade, a
// ticker and an 80-level snapshot envelope.
void BM_TextFrame(benchmark::State& state) {
  MaskKeys keys;
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::string wire;
  wire.reserve(payload.size() + 14);
  for (auto _ : state) {
    wire.clear();
    appendFrame(wire, Opcode::text, payload, keys.next());
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_TextFrame)->Arg(200)->Arg(400)->Arg(4000);

}  // namespace
}  // namespace feed::net::ws
