// The feed binary where its surroundings misbehave: a standard output nobody reads, a standard
// output closed at start, name lookups that never answer. Whatever happens there, the venues
// keep being served and a signal ends the process at once with status 0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "eventually.h"
#include "feedsim_harness.h"
#include "process.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;
// A signal must end the process within a second; the margin is for a machine shared with builds.
constexpr auto kStopLimit = 3s;

std::string dryRunConfig(const test::TempDir& dir, const std::string& coinbaseUrl) {
  return dir.write("config.yml",
                   "dry_run: true\n"
                   "symbols: [BTC-USD]\n"
                   "reconnect_base_ms: 50\n"
                   "reconnect_max_ms: 200\n"
                   "venues:\n"
                   "  - name: coinbase\n"
                   "    ws_url: " +
                       coinbaseUrl +
                       "\n"
                       "    symbols: {BTC-USD: BTC-USD}\n");
}

// The simulator's record of the Coinbase connections, open ones only.
struct CoinbaseConn {
  std::uint64_t received = 0, pongs = 0;
  bool droppedSlow = false;
};
std::vector<CoinbaseConn> openCoinbaseConns(const test::FeedSim& sim) {
  std::string body = sim.get("/control/stats");
  simdjson::dom::parser parser;
  std::vector<CoinbaseConn> out;
  for (simdjson::dom::element c : parser.parse(body)["connections"].get_array()) {
    if (std::string_view(c["target"]) != "/coinbase" || !bool(c["open"])) continue;
    out.push_back(
        {std::uint64_t(c["received"]), std::uint64_t(c["pongs"]), bool(c["dropped_slow"])});
  }
  return out;
}

// Sends SIGTERM and returns how long the process took to exit; fails the test unless it exited
// with status 0.
Clock::duration stop(test::Process& feed) {
  const auto at = Clock::now();
  EXPECT_TRUE(feed.signal(SIGTERM));
  auto st = feed.waitExit(kWait);
  const auto took = Clock::now() - at;
  EXPECT_TRUE(st && st->ok()) << (st ? st->text() : "still running") << "\n" << feed.err();
  return took;
}

TEST(RuntimeE2eTest, StandardOutputNobodyReadsHoldsUpNeitherTheVenuesNorTheStop) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "50"});
  test::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);  // full after a few envelopes
  test::SpawnOptions opts;
  opts.args = {"-config", dryRunConfig(dir, sim.wsUrl("/coinbase"))};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  opts.stdoutFd = fds[1];
  auto feed = test::Process::spawn(FEED_BIN, opts);
  ::close(fds[1]);

  ASSERT_TRUE(feed->waitForErrLine("coinbase: book BTC-USD ready", kWait)) << feed->err();
  // Full: a write of up to a page is all or nothing, so the pipe may stop short of 4096 bytes
  // when the next envelope does not fit in what is left. Full means it has stopped growing.
  auto queued = [&] {
    int n = 0;
    return ::ioctl(fds[0], FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_TRUE(eventually([&] {
    const int before = queued();
    std::this_thread::sleep_for(300ms);
    return before >= 2048 && queued() == before;
  })) << "standard output never filled up";

  // The venue connection is still read: its pings are answered.
  sim.get("/control/fault?venue=coinbase&kind=ping&data=still-there");
  ASSERT_TRUE(eventually([&] {
    auto c = openCoinbaseConns(sim);
    return c.size() == 1 && c[0].pongs >= 1;
  })) << feed->err();
  auto conns = openCoinbaseConns(sim);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].droppedSlow);

  EXPECT_LT(stop(*feed), kStopLimit);
  EXPECT_THAT(feed->err(), HasSubstr("feed: shutting down..."));
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("dry_run encode error")));
  ::close(fds[0]);
}

TEST(RuntimeE2eTest, StopLeavesOnlyWholeEnvelopesOnAStandardOutputThatIsRead) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "200"});
  test::TempDir dir;
  test::SpawnOptions opts;
  opts.args = {"-config", dryRunConfig(dir, sim.wsUrl("/coinbase"))};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  auto feed = test::Process::spawn(FEED_BIN, opts);
  ASSERT_TRUE(eventually([&] { return feed->out().size() > 100'000; })) << feed->err();

  EXPECT_LT(stop(*feed), kStopLimit);
  // Every envelope begun was finished: the output ends with a closing brace at the margin.
  const std::string out = feed->out();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.substr(out.size() - 3), "\n}\n");
  EXPECT_EQ(out.front(), '{');
}

TEST(RuntimeE2eTest, ClosedStandardOutputIsReopenedOnDevNull) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "50"});
  test::TempDir dir;
  test::SpawnOptions opts;
  opts.args = {"-config", dryRunConfig(dir, sim.wsUrl("/coinbase"))};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  opts.closeStdout = true;
  auto feed = test::Process::spawn(FEED_BIN, opts);

  ASSERT_TRUE(feed->waitForErrLine("coinbase: book BTC-USD ready", kWait)) << feed->err();
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(feed->pid()) + "/fd/1";
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");

  // Envelopes flow for a while; none of them lands in the venue's socket (which would break
  // its websocket stream) or in any other descriptor (which would fail the writes).
  std::this_thread::sleep_for(2s);
  auto conns = openCoinbaseConns(sim);
  ASSERT_EQ(conns.size(), 1u) << feed->err();
  EXPECT_EQ(conns[0].received, 1u) << "more than the subscription reached the venue";
  EXPECT_LT(stop(*feed), kStopLimit);
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("dry_run encode error")));
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("reconnecting")));
}

// In a dry run standard output is the product: when its reader is gone, feed says so once and
// stops with status 3, as a pipeline stage does, instead of dying by SIGPIPE (status 141).
TEST(RuntimeE2eTest, StandardOutputWhoseReaderWentAwayStopsTheRun) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "50"});
  test::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the reader is gone before the first envelope
  test::SpawnOptions opts;
  opts.args = {"-config", dryRunConfig(dir, sim.wsUrl("/coinbase"))};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  opts.stdoutFd = fds[1];
  auto feed = test::Process::spawn(FEED_BIN, opts);
  ::close(fds[1]);

  auto st = feed->waitExit(kWait);
  ASSERT_TRUE(st) << "still running\n" << feed->err();
  EXPECT_TRUE(st->exited && st->code == 3) << st->text() << "\n" << feed->err();
  const std::string err = feed->err();
  const std::string line = "feed: dry_run encode error: write /dev/stdout: broken pipe";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "reported more than once:\n" << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("feed: config:")));
}

// Standard output failing (a full disk) while standard error does not take a line: the error
// lines wait for the logger's writer, and the loop still answers SIGTERM at once.
TEST(RuntimeE2eTest, FailingOutputAndBlockedLogStillStopAtOnce) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "50"});
  test::TempDir dir;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {  // filled through a second, non-blocking opening: feed's standard error stays blocking
    int filler = ::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const char byte = 'x';
    while (::write(filler, &byte, 1) == 1) {
    }
    ::close(filler);
  }
  test::SpawnOptions opts;
  opts.args = {"-config", dryRunConfig(dir, sim.wsUrl("/coinbase"))};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  opts.stdoutFd = full;
  opts.stderrFd = fds[1];
  auto feed = test::Process::spawn(FEED_BIN, opts);
  ::close(full);
  ::close(fds[1]);

  // Envelopes are being made (and fail) once the venue's book is up.
  ASSERT_TRUE(eventually([&] {
    auto c = openCoinbaseConns(sim);
    return c.size() == 1 && c[0].received >= 1;
  })) << "feed never subscribed";
  std::this_thread::sleep_for(1s);
  // At most 2 s of that is the exit's wait for the log lines that standard error never takes.
  EXPECT_LT(stop(*feed), kStopLimit + 2s);
  ::close(fds[0]);
}

TEST(RuntimeE2eTest, LookupsThatNeverAnswerDoNotDelayTheExit) {
  test::TempDir dir;
  // Both the hub writer (on the main task) and the venue are stuck resolving their hosts.
  std::string config = dir.write("config.yml",
                                 "name: feed\n"
                                 "norvane_ws_url: ws://hub.hang.test:9/hub\n"
                                 "symbols: [BTC-USD]\n"
                                 "venues:\n"
                                 "  - name: coinbase\n"
                                 "    ws_url: ws://venue.hang.test:9/coinbase\n"
                                 "    symbols: {BTC-USD: BTC-USD}\n");
  test::SpawnOptions opts;
  opts.args = {"-config", config};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  opts.env["LD_PRELOAD"] = HANGING_LOOKUP_LIB;
  opts.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";  // sanitizer builds: preload goes first
  auto feed = test::Process::spawn(FEED_BIN, opts);

  ASSERT_TRUE(feed->waitForErrLine("feed: single venue", kWait)) << feed->err();
  ASSERT_TRUE(feed->waitSignalCaught(SIGTERM, kWait));
  std::this_thread::sleep_for(1s);  // both lookups are under way
  EXPECT_LT(stop(*feed), kStopLimit);
  EXPECT_THAT(feed->err(), HasSubstr("feed: shutting down..."));
}

}  // namespace
}  // namespace feed
