// The command line: flag forms, help, and the errors that end the process with status 2.
#include "config/cli.h"

#include <gtest/gtest.h>

#include "usage_text.h"

namespace feed {
namespace {

using test::kUsage;

// Parsing stops at the first argument that is not a flag, and also at "--" and "-". In the row
// that starts with "positional", the later -config is therefore left unread and the default path
// stays. One dash and two are the same flag. The value starts after the first "=", so
// "--config=a=b.yml" gives "a=b.yml". "-config=" sets an empty path, which is not the same as
// leaving the flag out.
TEST(CommandLineTest, ConfigPath) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "services/feed/config.yml"},
      {{"-config", "a.yml"}, "a.yml"},
      {{"-config=a.yml"}, "a.yml"},
      {{"--config", "a.yml"}, "a.yml"},
      {{"--config=a=b.yml"}, "a=b.yml"},
      {{"-config="}, ""},
      {{"-config", "-x"}, "-x"},  // the next argument is the value, whatever it looks like
      {{"-config", "a.yml", "-config", "b.yml"}, "b.yml"},
      {{"positional", "-config", "a.yml"}, "services/feed/config.yml"},
      {{"-config", "a.yml", "rest", "-undefined"}, "a.yml"},
      {{"--", "-config", "a.yml"}, "services/feed/config.yml"},
      {{"-", "-config", "a.yml"}, "services/feed/config.yml"},
  };
  for (const auto& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_TRUE(cl.run) << testing::PrintToString(c.args);
    // The arguments are printed because the rows share these lines, and a failure would not
    // otherwise tell which one broke.
    EXPECT_EQ(cl.configPath, c.want) << testing::PrintToString(c.args);
  }
}

// -replay repeats, and once given, the positional arguments are more recording paths (so that
// a shell pattern can name the files); without it they stay unread.
TEST(CommandLineTest, ReplayPaths) {
  // A speed of 0 is what the parser leaves when -replay-speed is absent. The rows cover paths from
  // the flag, from positional arguments and from both, in the order given: "-replay a.zst -config
  // c.yml b.zst c.zst" gives a, b, c. After "--", "-b.zst" is a path although it starts with a
  // dash.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    double speed;
  } cases[] = {
      {{"-config", "a.yml"}, {}, 0},
      {{"-replay", "dir"}, {"dir"}, 0},
      {{"-replay=a.zst", "--replay", "b.zst", "-replay-speed", "2.5"}, {"a.zst", "b.zst"}, 2.5},
      {{"-replay", "a.zst", "-config", "c.yml", "b.zst", "c.zst"}, {"a.zst", "b.zst", "c.zst"}, 0},
      {{"-replay-speed=1", "-replay", "a.zst", "--", "-b.zst"}, {"a.zst", "-b.zst"}, 1},
      {{"x.zst", "-replay", "a.zst"}, {}, 0},  // the flags ended at x.zst
  };
  for (const auto& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    // A row that fails to parse ends the test here, with the parser's own message, since its paths
    // and speed would mean nothing.
    ASSERT_TRUE(cl.run) << testing::PrintToString(c.args) << cl.errorText;
    EXPECT_EQ(cl.replayPaths, c.paths) << testing::PrintToString(c.args);
    // Exact comparison works because 0, 1 and 2.5 have exact binary forms.
    EXPECT_EQ(cl.replaySpeed, c.speed) << testing::PrintToString(c.args);
  }
}

// Help prints the usage text alone with status 0; an error puts one line before the same text and
// gives 2. Messages about a known or undefined flag name it with a single dash, so "--verbose=1"
// is reported as -verbose, while a syntax error quotes the argument as written, as with
// "---config". A replay speed must be a finite number that is not negative: "-1" and "inf" get the
// same parse error as "fast".
TEST(CommandLineTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-config", "a.yml", "-h"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-Config", "a"}, 2, "flag provided but not defined: -Config\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"--config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n" + kUsage},
      {{"-=a"}, 2, "bad flag syntax: -=a\n" + kUsage},
      {{"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
      {{"-replay"}, 2, "flag needs an argument: -replay\n" + kUsage},
      {{"-replay", "r", "-replay-speed", "fast"},
       2,
       "invalid value \"fast\" for flag -replay-speed: parse error\n" + kUsage},
      {{"-replay-speed=-1"},
       2,
       "invalid value \"-1\" for flag -replay-speed: parse error\n" + kUsage},
      {{"-replay-speed=inf"},
       2,
       "invalid value \"inf\" for flag -replay-speed: parse error\n" + kUsage},
  };
  for (const auto& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    // Help clears run just as an error does, so the exit code is what tells the two apart.
    EXPECT_FALSE(cl.run) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.exitCode, c.exitCode) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.errorText, c.text) << testing::PrintToString(c.args);
  }
}

// The flag sets showVersion but leaves run true, and the flags after it are still read: "-version
// -config a.yml" yields both the version request and a.yml. An explicit value needs the "=" form,
// where "0" and "true" are both accepted.
TEST(CommandLineTest, VersionIsABooleanFlag) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string configPath;
  } cases[] = {
      {{"-version"}, true, "services/feed/config.yml"},
      {{"--version"}, true, "services/feed/config.yml"},
      {{"-version=true"}, true, "services/feed/config.yml"},
      {{"-version=0"}, false, "services/feed/config.yml"},
      {{"-version", "-config", "a.yml"}, true, "a.yml"},
      // A boolean flag takes no separate value: "false" is the first positional argument.
      {{"-version", "false", "-config", "a.yml"}, true, "services/feed/config.yml"},
  };
  for (const auto& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_TRUE(cl.run) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.showVersion, c.version) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.configPath, c.configPath) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace feed
