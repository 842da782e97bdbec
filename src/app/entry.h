// The feed process from command line to exit status, kept out of main() so tests can drive it.
#pragma once

#include <string>
#include <vector>

namespace feed {

// Parses args (without the program name), loads the configuration, arms SIGINT/SIGTERM and runs
// the service until the first of them. Returns the exit status: 0 after a signal (or -h,
// -version), 1 on a configuration error or when the answer to -h or -version cannot be written,
// 2 on a command-line error, 3 when a dry run's standard output lost its reader.
int runFeed(const std::vector<std::string>& args);

}  // namespace feed
