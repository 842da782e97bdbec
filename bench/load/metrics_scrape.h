// The service's own view of a trade's time, read from its /metrics: the buckets of
// feed_trade_publish_seconds over every venue, so the tool can set them beside what it measures
// from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace feedload {

// A free loopback port to give the service's ops server (bound and released at once).
std::uint16_t freeLoopbackPort();

// A plain GET of 127.0.0.1:port/path; nullopt when there is no 200 answer within a second.
std::optional<std::string> httpGet(std::uint16_t port, const std::string& path);

struct TradeHistogram {
  std::vector<std::pair<double, std::uint64_t>> buckets;  // (le in seconds, cumulative count)
  double sumSeconds = 0;
  std::uint64_t count = 0;
};

// The histogram summed over its venue series; nullopt when the text has none.
std::optional<TradeHistogram> tradeHistogram(const std::string& metricsText);

// The q-quantile of the observations made between two scrapes, in seconds, interpolated
// within its bucket as Prometheus's histogram_quantile does; nullopt without observations.
std::optional<double> quantileBetween(const TradeHistogram& before, const TradeHistogram& after,
                                      double q);

}  // namespace feedload
