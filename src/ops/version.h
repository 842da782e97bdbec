// What build of feed this is: the project's version and, when built from a checkout, the git
// revision. Kept behind functions so a new revision recompiles one file.
#pragma once

#include <string>
#include <string_view>

namespace feed {

std::string_view versionNumber();  // "0.1.0"
std::string_view gitRevision();    // abbreviated commit id, or empty when not built from git

// "feed 0.1.0 (git 83f505a349e7)", or "feed 0.1.0" without a revision.
std::string versionText();

}  // namespace feed
