// The /control/ endpoints: faults, true books, statistics, pausing the generators.
#pragma once

#include <vector>

#include "server.h"
#include "sim.h"

namespace feedsim {

void installControl(Router& router, const Server& server, std::vector<VenueSim*> sims);

}  // namespace feedsim
