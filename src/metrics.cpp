// The process-wide counters: see metrics.h.
#include "metrics.h"

#include "util/clock.h"

namespace feed {
namespace {

// Taken while the program loads, before main: the start of the process as far as anyone cares.
const double kStartSeconds = static_cast<double>(wallNanos()) / 1e9;

}  // namespace

std::vector<std::pair<int, std::uint64_t>> SnapshotCounters::statuses() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (int s = 0; s <= kMaxStatus; ++s)
    if (auto n = byStatus_[s].value()) out.emplace_back(s, n);
  return out;
}

void Metrics::published(std::string_view symbol) {
  auto it = publications_.find(symbol);
  if (it == publications_.end()) it = publications_.emplace(std::string(symbol), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, std::uint64_t>> Metrics::publications() const {
  return {publications_.begin(), publications_.end()};
}

Metrics& metrics() {
  static Metrics m;
  return m;
}

double processStartSeconds() { return kStartSeconds; }

}  // namespace feed
