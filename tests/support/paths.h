// Locations of the source tree and of the shared recorded data, for tests.
#pragma once

#include <string>

namespace feed::test {

std::string sourceDir();
std::string sharedDataDir();  // ../shared/data beside the checkout, or $FEED_SHARED_DATA_DIR

}  // namespace feed::test
