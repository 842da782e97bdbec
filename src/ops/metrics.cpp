// The process-wide counters: see metrics.h.
#include "ops/metrics.h"

#include <algorithm>
#include <utility>

#include "util/clock.h"

namespace feed {
namespace {

// Taken while the program loads, before main: the start of the process as far as anyone cares.
const double kStartSeconds = static_cast<double>(wallNanos()) / 1e9;

template <std::size_t... I>
std::array<VenueCounters, kVenueCount> countersOfEveryRow(std::index_sequence<I...>) {
  return {VenueCounters(kVenueTable[I])...};
}

}  // namespace

LabelledCounters::LabelledCounters(std::span<const std::string_view> names)
    : size_(std::min(names.size(), kMaxNames)) {
  std::copy_n(names.begin(), size_, names_.begin());
}

Metrics::Metrics() : venues_(countersOfEveryRow(std::make_index_sequence<kVenueCount>{})) {}

std::vector<std::pair<int, std::uint64_t>> SnapshotCounters::statuses() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (int s = 0; s <= kMaxStatus; ++s)
    if (auto n = byStatus_[s].value()) out.emplace_back(s, n);
  return out;
}

void SymbolCounts::inc(std::string_view symbol) {
  auto it = counts_.find(symbol);
  if (it == counts_.end()) it = counts_.emplace(std::string(symbol), 0).first;
  ++it->second;
}

Metrics& metrics() {
  static Metrics m;
  return m;
}

double processStartSeconds() { return kStartSeconds; }

}  // namespace feed
