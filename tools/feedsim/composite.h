// The true merged book of one market across the venues that list it: the book a client that
// keeps depth levels per venue and sums sizes at equal prices must publish.
#pragma once

#include <map>
#include <string>

#include "reference_price.h"

namespace feedsim {

struct CompositeAnswer {
  int status = 200;
  std::string body;  // the book as JSON, or the reason it could not be made
};

// symbol names the market by any of its symbols or its base asset ("BTC-USD", "BTCUSDT", "BTC").
// Each venue with one book of that market contributes it; picks (venue -> symbol) choose among
// several. The top depth levels of each venue's sides are summed at equal prices, and the sums
// cut to depth, best first; prices and sizes are exact decimals at the finest of the venues'
// scales.
CompositeAnswer compositeBook(const Markets& markets, const std::string& symbol, int depth,
                              const std::map<std::string, std::string>& picks);

}  // namespace feedsim
