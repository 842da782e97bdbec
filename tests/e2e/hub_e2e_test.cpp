// The feed binary publishing to the simulated hub: refused first, then acknowledged; headers,
// the connection id on the next connection, the frames' exact shape, and an API key that never
// reaches standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <csignal>
#include <regex>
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

constexpr const char* kApiKey = "e2e-key-4b1d93f0a7";

// The members of a frame's body, in order, and the body's type; empty when the frame is not a
// compact {"cmd":"pub","body":{...}} object.
std::vector<std::string> bodyKeys(const std::string& frame, std::string& type) {
  simdjson::dom::parser parser;
  simdjson::dom::object top, body;
  if (parser.parse(frame).get(top)) return {};
  std::vector<std::string> keys;
  for (auto field : top) keys.emplace_back(field.key);
  std::string_view cmd;
  if (keys != std::vector<std::string>{"cmd", "body"} || top["cmd"].get(cmd) || cmd != "pub" ||
      top["body"].get(body))
    return {};
  std::string_view t;
  if (body["type"].get(t)) return {};
  type = std::string(t);
  keys.clear();
  for (auto field : body) keys.emplace_back(field.key);
  return keys;
}

TEST(HubE2eTest, FeedPublishesPubFramesToTheHubAndKeepsTheKeyOutOfItsLog) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "20", "--hub-mode", "refuse:status=409,count=1"});
  test::TempDir dir;
  std::string config = dir.write("config.yml",
                                 "name: e2e-feed\n"
                                 "norvane_ws_url: " +
                                     sim.wsUrl("/hub") +
                                     "\n"
                                     "symbols: [BTC-USD]\n"
                                     "reconnect_base_ms: 50\n"
                                     "reconnect_max_ms: 200\n"
                                     "venues:\n"
                                     "  - name: coinbase\n"
                                     "    ws_url: " +
                                     sim.wsUrl("/coinbase") +
                                     "\n"
                                     "    symbols: {BTC-USD: BTC-USD}\n");
  test::SpawnOptions opts;
  opts.args = {"-config", config};
  opts.env["NORVANE_API_KEY"] = kApiKey;
  auto feed = test::Process::spawn(FEED_BIN, opts);

  ASSERT_TRUE(feed->waitForErrLine("norvane: connected cid=cid-2", 20s)) << feed->err();
  ASSERT_TRUE(eventually([&] {
    auto c = sim.hubConns(false);
    return c.size() == 2 && c[1].frameCount >= 5;
  })) << feed->err();
  sim.get("/control/hub/close");
  ASSERT_TRUE(eventually([&] {
    auto c = sim.hubConns(false);
    return c.size() == 3 && c[2].open && c[2].frameCount > 0;
  })) << feed->err();
  ASSERT_TRUE(feed->signal(SIGTERM));
  auto st = feed->waitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->text();

  std::string err = feed->err();
  EXPECT_THAT(err, ::testing::Not(HasSubstr(kApiKey)));
  // The refusal, then the reconnect loop's line for it.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("norvane: REJECTED \\(409\\): dial refused for service \"e2e-feed\" — check for a "
                 "duplicate process or a misconfigured name; will keep retrying\n"
                 "[0-9/]+ [0-9:]+ norvane: dial: [^\n]*409[^\n]* — reconnecting in [0-9]+ms\n")))
      << err;

  auto c = sim.hubConns();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].status, 409);
  for (const auto& conn : c) {
    EXPECT_EQ(conn.header("Authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(conn.header("X-Service-Name"), "e2e-feed");
    EXPECT_EQ(conn.header("X-Protocol-Version"), "1.1");
  }
  EXPECT_EQ(c[0].header("X-Service-Cid"), std::nullopt);
  EXPECT_EQ(c[1].header("X-Service-Cid"), std::nullopt);  // the refusal carried no id
  EXPECT_EQ(c[2].header("X-Service-Cid"), "cid-2");

  const std::vector<std::string> plain = {"id",     "type",  "version", "ts",
                                          "source", "topic", "payload"};
  int snapshots = 0;
  for (const auto* conn : {&c[1], &c[2]}) {
    for (const auto& f : conn->frames) {
      std::string type;
      auto keys = bodyKeys(f, type);
      EXPECT_EQ(f.rfind(R"({"cmd":"pub","body":{"id":")", 0), 0u) << f;
      EXPECT_EQ(f.find_first_of(" \n"), std::string::npos) << "not compact: " << f;
      // trade_durable is off, so trades carry the same keys as snapshots and tickers.
      EXPECT_EQ(keys, plain) << f;
      EXPECT_THAT(f,
                  HasSubstr(R"("source":"e2e-feed","topic":"market.feed.BTC-USD.)" + type + "\""));
      snapshots += type == "snapshot";
    }
  }
  EXPECT_GT(snapshots, 0);
}

// A feed publishing BTC-USD from the simulated Coinbase to the simulated hub.
std::unique_ptr<test::Process> startHubFeed(const test::FeedSim& sim, const test::TempDir& dir) {
  std::string config = dir.write("config.yml",
                                 "name: e2e-feed\n"
                                 "norvane_ws_url: " +
                                     sim.wsUrl("/hub") +
                                     "\n"
                                     "symbols: [BTC-USD]\n"
                                     "reconnect_base_ms: 50\n"
                                     "reconnect_max_ms: 200\n"
                                     "venues:\n"
                                     "  - name: coinbase\n"
                                     "    ws_url: " +
                                     sim.wsUrl("/coinbase") +
                                     "\n"
                                     "    symbols: {BTC-USD: BTC-USD}\n");
  test::SpawnOptions opts;
  opts.args = {"-config", config};
  opts.env["NORVANE_API_KEY"] = kApiKey;
  return test::Process::spawn(FEED_BIN, opts);
}

// Every line on standard error is a whole log line: nothing from outside split one.
void expectWholeLogLines(const test::Process& feed) {
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (feed|norvane|coinbase): .*)");
  for (const auto& l : feed.errLines()) EXPECT_TRUE(std::regex_match(l, stamped)) << l;
}

TEST(HubE2eTest, CloseFrameFromAHubThatKeepsTcpOpenEndsTheConnectionAtOnce) {
  // First instead of the acknowledgement, then after a few frames of the next connection.
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "20", "--hub-mode", "close_frame_hold:count=1"});
  test::TempDir dir;
  auto feed = startHubFeed(sim, dir);

  auto line = feed->waitForErrLine("norvane: waiting for control.ack", 20s);
  ASSERT_TRUE(line) << feed->err();
  // The close and its reason, not the 5 s acknowledgement deadline's "i/o timeout".
  EXPECT_THAT(*line, HasSubstr("norvane: waiting for control.ack: websocket: close 1000 (normal): "
                               "bye — reconnecting in "));
  ASSERT_TRUE(feed->waitForErrLine("norvane: connected cid=cid-2", 20s)) << feed->err();

  sim.hubMode("mode=close_frame_hold&after=3&code=1001&reason=maintenance");
  sim.get("/control/hub/close");
  const auto closedAt = Clock::now();
  line = feed->waitForErrLine(
      [](const std::string& l) {
        return std::regex_search(l, std::regex("norvane: (read|write):"));
      },
      20s);
  ASSERT_TRUE(line) << feed->err();
  EXPECT_LT(Clock::now() - closedAt, 10s);
  // The error that ended the connection (the reader's, or that of a write in flight), not the
  // write's "Operation canceled".
  EXPECT_TRUE(std::regex_search(
      *line, std::regex("norvane: (read|write): (End of file|Connection reset by peer) — "
                        "reconnecting in ")))
      << *line;
  line = feed->waitForErrLine(
      [](const std::string& l) { return l.find("norvane: read: websocket: close") != l.npos; },
      20s);
  ASSERT_TRUE(line) << feed->err();
  EXPECT_THAT(*line,
              HasSubstr("norvane: read: websocket: close 1001 (going away): maintenance — "));

  sim.hubMode("mode=ack");
  ASSERT_TRUE(eventually([&] {
    auto c = sim.hubConns(false);
    return !c.empty() && c.back().open && c.back().mode == "ack" && c.back().frameCount > 0;
  })) << feed->err();
  // The held connections were dropped by the feed itself, and nothing waited on a deadline.
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : sim.hubConns(false))
      if (c.mode == "close_frame_hold" && c.open) return false;
    return true;
  }));
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("i/o timeout")));
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("Operation canceled")));
  ASSERT_TRUE(feed->signal(SIGTERM));
  auto st = feed->waitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->text();
  expectWholeLogLines(*feed);
}

TEST(HubE2eTest, UnusableConnectionIdsAreRefusedAndOutsideTextIsQuoted) {
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "20"});
  test::TempDir dir;
  auto feed = startHubFeed(sim, dir);
  ASSERT_TRUE(feed->waitForErrLine("norvane: connected cid=cid-1", 20s)) << feed->err();

  struct Case {
    std::string cid, quoted;
  } cases[] = {
      {"evil\r\nX-Injected: 1", R"("evil\r\nX-Injected: 1")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"bell\a", R"("bell\a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::size_t conns = sim.hubConns(false).size();
    sim.hubMode("cid=" + test::urlEncode(c.cid));
    sim.get("/control/hub/close");
    auto refused = feed->waitForErrLine(
        "norvane: ignoring connection id " + c.quoted + ": not usable as a header value", 20s);
    ASSERT_TRUE(refused) << feed->err();
    ASSERT_TRUE(eventually([&] { return sim.hubConns(false).size() == conns + 1; }));
    EXPECT_EQ(sim.hubConns(false).back().cid, c.cid);
  }
  // The first id stays in use: every later dial presents it and succeeds.
  sim.hubMode("cid=");
  sim.get("/control/hub/close");
  ASSERT_TRUE(eventually([&] {
    auto c = sim.hubConns(false);
    return c.back().open && c.back().frameCount > 0;
  })) << feed->err();
  for (const auto& c : sim.hubConns(false)) {
    if (c.n > 1) {
      EXPECT_EQ(c.header("X-Service-Cid"), "cid-1") << "connection " << c.n;
    }
  }
  int connectedLines = 0;
  for (const auto& l : feed->errLines())
    connectedLines += l.find("norvane: connected cid=cid-1") != std::string::npos;
  EXPECT_EQ(connectedLines, 4);

  // A control.error whose payload holds raw line breaks (JSON allows them between tokens).
  sim.get("/control/hub/send?text=" +
          test::urlEncode("{\"type\":\"control.error\",\"payload\":{\"code\":\r\n7}}"));
  sim.get("/control/hub/send?text=" +
          test::urlEncode(R"({"type":"control.error","payload":{"code":"busy"}})"));
  ASSERT_TRUE(feed->waitForErrLine(R"(norvane: control.error: {"code":"busy"})", 20s))
      << feed->err();
  EXPECT_TRUE(feed->waitForErrLine(R"(norvane: control.error: "{\"code\":\r\n7}")", 1s))
      << feed->err();
  EXPECT_THAT(feed->err(), ::testing::Not(HasSubstr("invalid value for header")));

  ASSERT_TRUE(feed->signal(SIGTERM));
  auto st = feed->waitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->text();
  expectWholeLogLines(*feed);
}

}  // namespace
}  // namespace feed
