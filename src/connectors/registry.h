// The connector for a venues entry, chosen by its row of the venue table.
#pragma once

#include <memory>

#include "config/config.h"
#include "connectors/connector.h"
#include "util/result.h"

namespace feed {

Result<std::unique_ptr<Connector>> newVenue(const Config& cfg, const VenueConfig& vc);

}  // namespace feed
