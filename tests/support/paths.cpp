// Locations of the source tree and of the shared recorded data, for tests.
#include "paths.h"

namespace feed::test {

std::string sourceDir() { return FEED_SOURCE_DIR; }
std::string sharedDataDir() { return FEED_SHARED_DATA_DIR; }

}  // namespace feed::test
