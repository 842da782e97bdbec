// Command-line parsing: see cli.h.
#include "config/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace feed {
namespace {

// Turns the argument list into a CommandLine in up to two passes. The first reads flags from left
// to right until something ends them; the second runs only when a replay path was given and walks
// the same list again to find where the positional arguments start. A bad flag or a help request
// returns at once with a fresh record, so whatever was read before it is dropped. A repeated flag
// overwrites its earlier value, except for replay paths, which add up.
CommandLine failure(std::string line) {
  CommandLine cl;
  cl.run = false;
  cl.exitCode = 2;
  cl.errorText = line + "\n" + usageText();
  return cl;
}

// The texts Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

std::string usageText() {
  return fmt::format(
      "Usage of feed:\n  -config string\n    \tpath to feed config YAML (default \"{}\")\n"
      "  -replay string\n    \tplay a recording (a file or a directory of them; repeatable, and "
      "the "
      "arguments after the flags are more files) through the service instead of the venues\n"
      "  -replay-speed float\n    \twith -replay: X times the recorded pace (0: as fast as it "
      "can)\n"
      "  -version\n    \tprint the version and exit\n",
      kDefaultConfigPath);
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Split at the first '=' only, so "-config=a=b" gives the value "a=b". "-config=" gives an
    // empty value but still sets hasValue, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      CommandLine help;
      help.run = false;
      help.exitCode = 0;
      help.errorText = usageText();
      return help;
    }
    if (name == "version") {  // a boolean flag: never takes the next argument as its value
      auto on = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!on)
        return failure("invalid boolean value " + quote(value) + " for -version: parse error");
      cl.showVersion = *on;
      continue;
    }
    // Refused before a value is looked for, so an unknown flag at the end of the list is reported
    // as unknown, not as lacking its argument.
    if (name != "config" && name != "replay" && name != "replay-speed")
      return failure("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];  // taken as the value even when it starts with a dash
    }
    if (name == "config") {
      cl.configPath = value;
    } else if (name == "replay") {
      cl.replayPaths.push_back(value);
    } else {
      double speed = 0;
      // The whole text must be consumed: "2x" fails although 2 was read. from_chars also accepts
      // "inf" and "nan", which the isfinite test turns away.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
      if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(speed) ||
          speed < 0)
        return failure("invalid value " + quote(value) + " for flag -replay-speed: parse error");
      cl.replaySpeed = speed;
    }
  }
  if (!cl.replayPaths.empty()) {
    // The positional arguments (after "--" or the first one that is not a flag) are more files.
    std::size_t first = 0;
    // For "-replay a -replay-speed 2 b c" the scan steps from index 0 to 2 to 4 and stops at b, so
    // the paths become a, b, c. The first pass has already made sure that each flag skipped with
    // its value has one.
    for (first = 0; first < args.size(); ++first) {
      const std::string& a = args[first];
      if (a == "--") {
        ++first;
        break;
      }
      if (a.size() < 2 || a[0] != '-') break;
      const std::string flag = a.substr(a[1] == '-' ? 2 : 1);
      if (flag.find('=') == std::string::npos &&
          (flag == "config" || flag == "replay" || flag == "replay-speed"))
        ++first;  // its value
    }
    for (; first < args.size(); ++first) cl.replayPaths.push_back(args[first]);
  }
  return cl;
}

}  // namespace feed
