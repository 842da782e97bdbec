// What feed prints for -h, and after every command-line error.
#pragma once

#include <string>

namespace feed::test {

inline const std::string kUsage =
    "Usage of feed:\n"
    "  -config string\n"
    "    \tpath to feed config YAML (default \"services/feed/config.yml\")\n"
    "  -replay string\n"
    "    \tplay a recording (a file or a directory of them; repeatable, and the arguments after "
    "the flags are more files) through the service instead of the venues\n"
    "  -replay-speed float\n"
    "    \twith -replay: X times the recorded pace (0: as fast as it can)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

}  // namespace feed::test
