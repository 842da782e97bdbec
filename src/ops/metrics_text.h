// The Prometheus text exposition format (version 0.0.4) of the counters and of the service's
// state at one instant, as served at /metrics. Every name starts with "feed_".
#pragma once

#include <string>
#include <string_view>

#include "ops/metrics.h"
#include "ops/service_status.h"

namespace feed {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const Metrics& m, const ServiceStatus& status);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);

// A sample value: integers as such, other numbers in their shortest round-trip form, and NaN,
// +Inf and -Inf spelled the way the format wants.
std::string sampleValue(double v);

}  // namespace feed
