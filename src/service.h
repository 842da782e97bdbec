// The running service: the tasks started once the configuration is loaded and the signals are
// armed (strategy, venues, aggregator, writer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed {

// Builds the service's parts from cfg, starts their tasks and runs the writer until root is
// cancelled. An error means the service could not be built (the entry logs it as a
// configuration error and exits with status 1).
boost::asio::awaitable<Status> runService(const Config& cfg, CancelPtr root);

}  // namespace feed
