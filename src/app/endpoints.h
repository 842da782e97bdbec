// What the operators' HTTP server answers: /metrics (the Prometheus text), /healthz (200 or 503
// with the health verdict as JSON), 404 for any other path.
#pragma once

#include <functional>
#include <string_view>

#include "net/http_server.h"
#include "ops/metrics.h"
#include "ops/service_status.h"

namespace feed {

// status is called only for the paths that need it.
net::HttpAnswer answerOpsRequest(std::string_view path, const Metrics& m,
                                 const std::function<ServiceStatus()>& status);

}  // namespace feed
