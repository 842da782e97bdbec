// The verdict of /healthz: healthy when every configured symbol has at least one fresh, ready
// venue and, unless in dry run, the hub connection is up. The body names what is stale or down.
#pragma once

#include <string>

#include "ops/service_status.h"

namespace feed {

struct HealthReport {
  bool healthy = false;
  // {"status":"ok"|"unhealthy","hub":"connected"|"down"|"dry_run",
  //  "symbols":{"BTC-USD":{"coinbase":"fresh","binance_futures":"stale"}},
  //  "problems":["ETH-USD: no fresh venue","hub: not connected"]}
  // A venue's book is "fresh", "stale" (ready but older than stale_after_ms) or "not_ready".
  std::string body;
};

HealthReport assessHealth(const ServiceStatus& status);

}  // namespace feed
