// The operators' endpoints: see endpoints.h.
#include "app/endpoints.h"

#include <string>

#include "ops/health.h"
#include "ops/metrics_text.h"

namespace feed {

// Picks the answer by exact comparison of the path, so "/healthz/" already gets the 404, and takes
// a new status snapshot for each metrics or health request.
net::HttpAnswer answerOpsRequest(std::string_view path, const Metrics& m,
                                 const std::function<ServiceStatus()>& status) {
  net::HttpAnswer a;
  if (path == "/metrics") {
    a.contentType = std::string(kMetricsContentType);
    a.body = metricsText(m, status());
  } else if (path == "/healthz") {
    HealthReport h = assessHealth(status());
    // The verdict is in the status code too, so a probe need not parse the JSON.
    a.status = h.healthy ? 200 : 503;
    a.contentType = "application/json";
    a.body = std::move(h.body);
  } else {
    a.status = 404;
    a.body = "not found: try /metrics or /healthz\n";
  }
  return a;
}

}  // namespace feed
