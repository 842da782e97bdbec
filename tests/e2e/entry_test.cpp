// The feed binary from the outside: command-line exits, configuration errors as one log line
// with status 1, and an orderly stop on SIGTERM/SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>

#include "process.h"
#include "usage_text.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::SpawnOptions;
using test::TempDir;

constexpr auto kTimeout = 20s;

using test::kUsage;

const std::string kValid =
    "symbols: [BTC-USD]\n"
    "dry_run: true\n"
    "venues:\n"
    "  - name: coinbase\n"
    "    ws_url: ws://127.0.0.1:9/\n"  // nothing listens: the service must still stop cleanly
    "    symbols: {BTC-USD: BTC-USD}\n";

std::unique_ptr<Process> runFeed(const TempDir& dir, std::vector<std::string> args,
                                 SpawnOptions opts = {}) {
  opts.args = std::move(args);
  opts.cwd = dir.path();
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  return Process::spawn(FEED_BIN, std::move(opts));
}

test::ExitStatus finish(Process& p) {
  auto st = p.waitExit(kTimeout);
  if (!st) {
    ADD_FAILURE() << "feed did not exit; stderr:\n" << p.err();
    return {};
  }
  return *st;
}

TEST(EntryTest, CommandLineExits) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
  };
  for (const auto& c : cases) {
    auto p = runFeed(dir, c.args);
    auto st = finish(*p);
    EXPECT_TRUE(st.exited) << st.text();
    EXPECT_EQ(st.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(p->err(), c.err);
    EXPECT_EQ(p->out(), "");
  }
}

// -version answers before the configuration is read: no file is needed.
TEST(EntryTest, VersionGoesToStandardOutput) {
  TempDir dir;
  auto p = runFeed(dir, {"-version"});
  auto st = finish(*p);
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(std::regex_match(
      p->out(), std::regex("feed [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]+\\))?\n")))
      << p->out();
  EXPECT_EQ(p->err(), "");
}

// An answer that did not reach its reader is a failure, as for any command-line tool: a script
// running "feed -version > file" on a full disk must not take the empty file for the version.
TEST(EntryTest, AnswersThatCannotBeWrittenFail) {
  TempDir dir;
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } full{::open("/dev/full", O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(full.fd, 0) << std::strerror(errno);
  const std::string noSpace = "feed: write error: No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    bool fullOut, fullErr;  // which standard stream is /dev/full
    int code;
    std::string err;  // standard error, when it is captured
  } cases[] = {
      {{"-version"}, true, false, 1, noSpace},
      {{"--version=true"}, true, false, 1, noSpace},
      // The usage goes to standard error: nothing is left to say why, the status still does.
      {{"-h"}, false, true, 1, ""},
      // A command-line error keeps its own status.
      {{"-x"}, false, true, 2, ""},
      // Each answer needs only its own stream.
      {{"-version"}, false, true, 0, ""},
      {{"-h"}, true, false, 0, kUsage},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    if (c.fullOut) opts.stdoutFd = full.fd;
    if (c.fullErr) opts.stderrFd = full.fd;
    auto p = runFeed(dir, c.args, std::move(opts));
    auto st = finish(*p);
    const std::string name = testing::PrintToString(c.args) + (c.fullOut ? " >/dev/full" : "") +
                             (c.fullErr ? " 2>/dev/full" : "");
    EXPECT_TRUE(st.exited) << name << ": " << st.text();
    EXPECT_EQ(st.code, c.code) << name;
    EXPECT_EQ(p->err(), c.err) << name;
  }
}

TEST(EntryTest, ConfigErrorsAreOneLineAndStatusOne) {
  TempDir dir;
  std::string nested = "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  struct Case {
    std::string name, file, contents, want;  // want: the message after "feed: config: "
  } cases[] = {
      {"missing file", "none.yml", "", "`symbols` must list at least one canonical symbol"},
      {"empty file", "empty.yml", "", "EOF"},
      {"not yaml", "bad.yml", "symbols: [BTC-USD\n", ""},
      {"wrong type", "type.yml", "symbols: [BTC-USD]\nbook_depth: deep\n",
       "yaml: line 2: cannot decode !!str `deep` as an integer"},
      {"unreadable", "dir.yml", "", "read dir.yml: is a directory"},
      {"missing referenced file", "ref.yml",
       "symbols: [BTC-USD]\nnorvane_api_key: ${file:key.txt}\n",
       "config line 2: ${file:key.txt}: open key.txt: no such file or directory"},
      {"deeply nested", "deep.yml", nested, "yaml: line 1: nesting deeper than 1000 levels"},
      {"arbitrary bytes", "bytes.yml", bytes, ""},
      {"validation", "v.yml", "symbols: [BTC-USD]\nvenues: [{name: kraken}]\n",
       "venues[0]: unknown venue \"kraken\""},
  };
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d feed: config: (.+))");
  for (const auto& c : cases) {
    std::string path = c.file;
    if (c.name == "unreadable") {
      dir.write("dir.yml/inner", "");
      path = "dir.yml";
    } else if (c.name != "missing file") {
      dir.write(c.file, c.contents);
    }
    auto p = runFeed(dir, {"-config", path});
    auto st = finish(*p);
    EXPECT_TRUE(st.exited && st.code == 1) << c.name << ": " << st.text();
    auto lines = p->errLines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << p->err();
    EXPECT_EQ(p->err().back(), '\n');
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << c.name << ": " << lines[0];
    if (!c.want.empty()) {
      EXPECT_EQ(m[1].str(), c.want) << c.name;
    }
    EXPECT_EQ(p->out(), "") << c.name;
  }
}

TEST(EntryTest, DefaultConfigPathIsRelativeToWorkingDirectory) {
  TempDir dir;
  dir.write("services/feed/config.yml", "symbols: [XYZ-USD]\n");
  auto p = runFeed(dir, {});
  auto st = finish(*p);
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(p->err().find("feed: config: `venues` must list at least one venue"), std::string::npos)
      << p->err();
}

TEST(EntryTest, SignalStopsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    dir.write("config.yml", kValid);
    auto p = runFeed(dir, {"-config", "config.yml"});
    auto started = p->waitForErrLine("feed: starting", kTimeout);
    ASSERT_TRUE(started) << p->err();
    EXPECT_NE(started->find("feed: starting \xE2\x80\x94 symbols=[BTC-USD] venues=1 dry_run=true"),
              std::string::npos)
        << *started;
    // The start line comes just before the handlers are installed; signal only once they are,
    // and once the loop runs: the service's first line is logged from it. Under ThreadSanitizer
    // the caught-signal mask alone says nothing, as its runtime catches every signal itself.
    ASSERT_TRUE(p->waitForErrLine("feed: single venue", kTimeout)) << p->err();
    ASSERT_TRUE(p->waitSignalCaught(sig, kTimeout));
    ASSERT_TRUE(p->signal(sig));
    ASSERT_TRUE(p->waitForErrLine("feed: shutting down...", kTimeout)) << p->err();
    // Later signals are swallowed: no second line, no death by signal.
    p->signal(SIGTERM);
    p->signal(SIGINT);
    auto st = finish(*p);
    EXPECT_TRUE(st.ok()) << st.text() << "\n" << p->err();
    int shutdowns = 0;
    for (const auto& l : p->errLines())
      shutdowns += l.find("feed: shutting down...") != std::string::npos;
    EXPECT_EQ(shutdowns, 1) << p->err();
  }
}

}  // namespace
}  // namespace feed
