// The feed binary's /metrics and /healthz against the simulator: every counter an operator
// relies on moves when its event is injected (a sequence gap, a failed snapshot, a dropped venue
// connection, undecodable messages, a full envelope queue), the health turns 503 and back, the
// text passes promtool, and the server refuses what it does not serve.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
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

// Generous: the machine is shared with builds.
constexpr auto kWait = 30s;

// Every sample of a scrape by its series as printed: name{labels} -> value.
using Series = std::map<std::string, double>;

Series parseScrape(const std::string& text) {
  Series out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// The sum of every series of a family whose labels contain `labels` ("" for all of them).
double total(const Series& s, const std::string& name, const std::string& labels = "") {
  double sum = 0;
  for (const auto& [series, v] : s) {
    bool sameName = series == name || series.rfind(name + "{", 0) == 0;
    if (sameName && series.find(labels) != std::string::npos) sum += v;
  }
  return sum;
}

// Sends request as it is on a fresh loopback connection and returns everything the server sent
// until it closed (or `limit` seconds passed).
std::string rawExchange(int port, const std::string& request, int limit = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{limit, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

class FeedWithMetrics {
 public:
  FeedWithMetrics(const test::TempDir& dir, const std::string& config) {
    test::SpawnOptions opts;
    opts.args = {"-config", dir.write("config.yml", config)};
    opts.env["NORVANE_API_KEY"] = std::nullopt;
    proc = test::Process::spawn(FEED_BIN, opts);
    auto line = proc->waitForErrLine("feed: metrics and health on http://127.0.0.1:", kWait);
    if (!line) throw std::runtime_error("no metrics line; stderr:\n" + proc->err());
    port = std::atoi(line->c_str() + line->rfind(':') + 1);
  }
  ~FeedWithMetrics() {
    if (proc->signal(SIGTERM)) {
      auto st = proc->waitExit(kWait);
      EXPECT_TRUE(st && st->ok()) << (st ? st->text() : "still running") << "\n" << proc->err();
    }
  }

  Series scrape(std::string* text = nullptr) const {
    test::HttpReply r = test::httpGetLoopback(port, "/metrics");
    EXPECT_EQ(r.status, 200);
    if (text) *text = r.body;
    return parseScrape(r.body);
  }
  test::HttpReply health() const { return test::httpGetLoopback(port, "/healthz"); }

  std::unique_ptr<test::Process> proc;
  int port = 0;
};

std::string twoVenueConfig(const test::FeedSim& sim, const std::string& extra = "") {
  return "name: metrics-e2e\n"
         "norvane_ws_url: " +
         sim.wsUrl("/hub") +
         "\n"
         "symbols: [BTC-USD, ETH-USD]\n"
         "stale_after_ms: 1500\n"
         "reconnect_base_ms: 50\n"
         "reconnect_max_ms: 200\n"
         "metrics_listen: 127.0.0.1:0\n" +
         extra +
         "venues:\n"
         "  - name: coinbase\n"
         "    ws_url: " +
         sim.wsUrl("/coinbase") +
         "\n"
         "    symbols: {BTC-USD: BTC-USD, ETH-USD: ETH-USD}\n"
         "  - name: binance_futures\n"
         "    ws_url: " +
         sim.wsUrl("/binance") +
         "\n"
         "    rest_url: " +
         sim.httpBase() +
         "/binance\n"
         "    symbols: {BTC-USD: BTCUSDT, ETH-USD: ETHUSDT}\n";
}

// A counter read before an event, then waited for until it has grown past that.
#define EXPECT_GROWS(feed, name, labels, action)                                            \
  do {                                                                                      \
    double before_ = total((feed).scrape(), name, labels);                                  \
    action;                                                                                 \
    EXPECT_TRUE(eventually([&] { return total((feed).scrape(), name, labels) > before_; })) \
        << name << "{" << labels << "} stayed at " << before_;                              \
  } while (0)

TEST(MetricsE2eTest, CountersMoveAndHealthFollowsBooksAndHub) {
  // The hub refuses every connection at first, so the envelope queue fills up.
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "100", "--hub-mode", "refuse:status=503"});
  test::TempDir dir;
  FeedWithMetrics feed(dir, twoVenueConfig(sim));

  // Books from both venues, and the hub down: unhealthy, and the body says why.
  ASSERT_TRUE(eventually([&] {
    return total(feed.scrape(), "feed_book_ready") == 4 &&
           total(feed.scrape(), "feed_envelopes_dropped_total") > 0;
  })) << feed.proc->err();
  Series s = feed.scrape();
  EXPECT_EQ(total(s, "feed_envelope_queue_depth"), 2000);
  EXPECT_EQ(total(s, "feed_hub_connected"), 0);
  EXPECT_GT(total(s, "feed_venue_messages_total", R"(kind="l2update")"), 0);
  EXPECT_GT(total(s, "feed_venue_messages_total", R"(kind="depthUpdate")"), 0);
  EXPECT_GT(total(s, "feed_publications_total", R"(symbol="ETH-USD")"), 0);
  EXPECT_GT(total(s, "feed_envelopes_total", R"(type="snapshot")"), 0);
  EXPECT_GT(total(s, "feed_reconnects_total", R"(label="norvane")"), 0);
  EXPECT_LT(total(s, "feed_book_best_bid", R"(venue="coinbase",symbol="BTC-USD")"),
            total(s, "feed_book_best_ask", R"(venue="coinbase",symbol="BTC-USD")"));
  test::HttpReply h = feed.health();
  EXPECT_EQ(h.status, 503);
  EXPECT_THAT(h.body, HasSubstr(R"("hub":"down")"));
  EXPECT_THAT(h.body, HasSubstr(R"("problems":["hub: not connected"])"));

  // The hub takes connections again: the backlog drains and the service is healthy.
  sim.hubMode("mode=ack");
  ASSERT_TRUE(eventually([&] { return feed.health().status == 200; })) << feed.health().body;
  s = feed.scrape();
  EXPECT_EQ(total(s, "feed_hub_connected"), 1);
  EXPECT_GT(total(s, "feed_hub_frames_written_total"), 0);

  // A failed snapshot, then a gap whose resynchronisation meets it.
  sim.get("/control/fault?venue=binance&kind=http_status&status=500&count=1");
  double resets = total(feed.scrape(), "feed_book_resets_total", R"(venue="binance_futures")");
  EXPECT_GROWS(feed, "feed_binance_sequence_gaps_total", "",
               sim.get("/control/fault?venue=binance&kind=gap&symbol=BTCUSDT"));
  EXPECT_TRUE(eventually([&] {
    Series now = feed.scrape();
    return total(now, "feed_binance_snapshot_failures_total", R"(status="500")") == 1 &&
           total(now, "feed_book_resets_total", R"(venue="binance_futures")") > resets &&
           total(now, "feed_book_ready") == 4;
  })) << feed.proc->err();
  EXPECT_GE(total(feed.scrape(), "feed_binance_snapshot_requests_total"),
            4);  // 2 at start, 2 after

  // A dropped venue connection and undecodable messages.
  EXPECT_GROWS(feed, "feed_reconnects_total", R"(label="coinbase")",
               sim.get("/control/fault?venue=coinbase&kind=close"));
  EXPECT_GROWS(feed, "feed_venue_messages_skipped_total", R"(venue="coinbase")",
               sim.get("/control/fault?venue=coinbase&kind=garbage"));
  EXPECT_GROWS(feed, "feed_venue_messages_skipped_total", R"(venue="binance_futures")",
               sim.get("/control/fault?venue=binance&kind=garbage"));

  // Both venues fall silent for longer than stale_after_ms: every symbol lacks a fresh venue,
  // and once they speak again the service is healthy again.
  ASSERT_TRUE(eventually([&] { return feed.health().status == 200; })) << feed.health().body;
  sim.get("/control/fault?venue=coinbase&kind=silence&ms=5000");
  sim.get("/control/fault?venue=binance&kind=silence&ms=5000");
  // The symbols go stale one after the other; between the two the service is unhealthy already.
  ASSERT_TRUE(eventually([&] {
    h = feed.health();
    return h.status == 503 && h.body.find("BTC-USD: no fresh venue") != std::string::npos;
  })) << h.body;
  EXPECT_THAT(h.body, HasSubstr(R"("hub":"connected")"));
  EXPECT_THAT(h.body, HasSubstr(R"("BTC-USD: no fresh venue")"));
  EXPECT_THAT(h.body, HasSubstr(R"("coinbase":"stale")"));
  EXPECT_TRUE(eventually([&] { return feed.health().status == 200; })) << feed.health().body;
}

TEST(MetricsE2eTest, PromtoolAcceptsTheScrape) {
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps adds it)";
  test::FeedSim sim(FEEDSIM_BIN, {"--rate", "50", "--hub-mode", "refuse:status=503"});
  test::TempDir dir;
  FeedWithMetrics feed(dir, twoVenueConfig(sim));
  sim.get("/control/fault?venue=binance&kind=http_status&status=429&count=1");
  sim.get("/control/fault?venue=binance&kind=gap&symbol=ETHUSDT");
  ASSERT_TRUE(eventually([&] {
    Series s = feed.scrape();
    return total(s, "feed_book_ready") == 4 && total(s, "feed_binance_snapshot_failures_total") > 0;
  })) << feed.proc->err();
  std::string text;
  feed.scrape(&text);
  std::string file = dir.write("scrape.txt", text);
  test::SpawnOptions opts;
  opts.args = {"-c", "exec promtool check metrics < '" + file + "'"};
  auto p = test::Process::spawn("/bin/sh", opts);
  auto st = p->waitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->text() << "\n" << p->out() << p->err() << "\n" << text;
  EXPECT_EQ(p->err(), "") << text;  // lint findings
}

TEST(MetricsE2eTest, ServerAnswersOnlyGetsOfItsPaths) {
  test::TempDir dir;
  // Nothing listens at the venue: the books never get ready, which is all this test needs.
  FeedWithMetrics feed(dir,
                       "symbols: [BTC-USD]\n"
                       "dry_run: true\n"
                       "metrics_listen: 127.0.0.1:0\n"
                       "venues:\n"
                       "  - name: coinbase\n"
                       "    ws_url: ws://127.0.0.1:9/\n"
                       "    symbols: {BTC-USD: BTC-USD}\n");
  test::HttpReply h = feed.health();
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(
      h.body,
      R"({"status":"unhealthy","hub":"dry_run","symbols":{"BTC-USD":{"coinbase":"not_ready"}},)"
      R"("coverage_bps":{"BTC-USD":{}},"problems":["BTC-USD: no fresh venue"]})"
      "\n");
  EXPECT_EQ(test::httpGetLoopback(feed.port, "/").status, 404);
  EXPECT_EQ(test::httpGetLoopback(feed.port, "/metrics?x=1").status, 200);

  std::string post =
      rawExchange(feed.port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(post, HasSubstr("HTTP/1.1 405 "));
  EXPECT_THAT(post, HasSubstr("Allow: GET, HEAD\r\n"));
  std::string huge = rawExchange(
      feed.port, "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_THAT(huge, HasSubstr("HTTP/1.1 431 "));
  EXPECT_THAT(rawExchange(feed.port, "NONSENSE\r\n\r\n"), HasSubstr(" 400 "));

  // A client that connects and says nothing is dropped, and meanwhile others are answered.
  auto start = Clock::now();
  std::thread idle([&] { EXPECT_EQ(rawExchange(feed.port, "", 60), ""); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed.health().status, 503);
  idle.join();
  EXPECT_LT(Clock::now() - start, 40s);  // dropped by the server (after 5 s), not by our limit

  // A second feed cannot have the port: a start-up error, like a bad configuration.
  test::SpawnOptions opts;
  opts.args = {"-config", dir.write("taken.yml",
                                    "symbols: [BTC-USD]\n"
                                    "dry_run: true\n"
                                    "metrics_listen: 127.0.0.1:" +
                                        std::to_string(feed.port) +
                                        "\n"
                                        "venues:\n"
                                        "  - name: coinbase\n"
                                        "    ws_url: ws://127.0.0.1:9/\n"
                                        "    symbols: {BTC-USD: BTC-USD}\n")};
  auto second = test::Process::spawn(FEED_BIN, opts);
  auto st = second->waitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1) << st->text();
  EXPECT_THAT(second->err(), HasSubstr("feed: config: metrics_listen: listen tcp 127.0.0.1:" +
                                       std::to_string(feed.port) + ": Address already in use\n"));
}

}  // namespace
}  // namespace feed
