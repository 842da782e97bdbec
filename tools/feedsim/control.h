// The /control/ endpoints: faults, true books, statistics, pausing the generators.
#pragma once

#include <vector>

#include "reference_price.h"
#include "server.h"
#include "sim.h"

namespace feedsim {

// Empty when the fault was accepted, else the reason it was not. A "diverge" of a venue moves
// its markets (venue=V&kind=diverge&bps=N&ms=M[&symbol=S]); every other kind goes to the
// venue's simulator.
std::string applyFault(const std::vector<VenueSim*>& sims, Markets& markets, const Fault& fault);

void installControl(Router& router, const Server& server, std::vector<VenueSim*> sims,
                    Markets& markets);

}  // namespace feedsim
