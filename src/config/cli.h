// The command line: -config PATH, -version, -replay PATH and -replay-speed X, parsed the way Go's
// flag package does it (single or double dash, "-config=PATH" or "-config PATH", "-version" or
// "-version=false", -h for the usage,
// "--" or the first positional argument ends the flags).
#pragma once

#include <string>
#include <vector>

namespace feed {

inline constexpr const char* kDefaultConfigPath = "services/feed/config.yml";

struct CommandLine {
  bool run = true;        // false: exit at once with exitCode, after printing errorText
  int exitCode = 0;       // 0 after -h, 2 after a bad flag
  std::string errorText;  // for standard error: the error line (if any) and the usage
  std::string configPath = kDefaultConfigPath;
  bool showVersion = false;  // print the version on standard output and exit 0
  // -replay (repeatable; the positional arguments after the flags join them): play these
  // recording files or directories through the service instead of connecting to the venues.
  std::vector<std::string> replayPaths;
  // -replay-speed: 0 replays as fast as it can; X > 0 paces the records at X times the pace
  // they were received at.
  double replaySpeed = 0;
};

// args excludes the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace feed
