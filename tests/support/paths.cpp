// Locations of the source tree and of the shared recorded data, for tests.
#include "paths.h"

#include <cstdlib>

namespace feed::test {

std::string sourceDir() { return FEED_SOURCE_DIR; }

// FEED_SHARED_DATA_DIR in the environment wins, for checkouts that do not sit beside the data.
std::string sharedDataDir() {
  if (const char* dir = std::getenv("FEED_SHARED_DATA_DIR"); dir && *dir) return dir;
  return FEED_SHARED_DATA_DIR;
}

}  // namespace feed::test
