// The build's version: see version.h.
#include "ops/version.h"

#include "version_info.h"

namespace feed {

std::string_view versionNumber() { return FEED_VERSION; }

std::string_view gitRevision() { return FEED_GIT_REVISION; }

// Builds the text by appending; without a revision the whole bracketed part is left out, so no
// empty "(git )" appears.
std::string versionText() {
  std::string text = "feed ";
  text += versionNumber();
  if (!gitRevision().empty()) text.append(" (git ").append(gitRevision()).append(")");
  return text;
}

}  // namespace feed
