// What feed prints for -h, and after every command-line error.
#pragma once

#include <string>

namespace feed::test {

inline const std::string kUsage =
    "Usage of feed:\n"
    "  -config string\n"
    "    \tpath to feed config YAML (default \"services/feed/config.yml\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

}  // namespace feed::test
