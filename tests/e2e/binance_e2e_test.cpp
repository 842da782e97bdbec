// The feed binary against the simulator's Binance futures endpoints (and its Coinbase feed for the
// two-venue cases): stream and snapshot URLs, synchronisation and resynchronisation after gaps,
// snapshot retries, reconnects, trades, and the published books compared with the true books.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "feedsim_harness.h"
#include "process.h"
#include "stdout_envelopes.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::Book;
using test::describe;
using test::EnvelopeReader;
using test::eventually;
using test::FeedSim;
using test::Level;
using test::Process;
using test::SpawnOptions;
using test::TempDir;
using Envelope = test::StdoutEnvelope;
using Clock = std::chrono::steady_clock;

// Generous: the machine is shared, and a wait ends as soon as its condition holds.
constexpr auto kWait = 30s;

double number(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }

// ---- Books --------------------------------------------------------------------------------

bool sameSide(const std::vector<Level>& a, const std::vector<Level>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].price != b[i].price) return false;
    // Merged sizes are sums of parsed decimals: allow for the last bit of rounding.
    if (std::abs(a[i].size - b[i].size) > 1e-9 * std::max(1.0, std::abs(b[i].size))) return false;
  }
  return true;
}
bool sameBook(const Book& a, const Book& b) {
  return sameSide(a.bids, b.bids) && sameSide(a.asks, b.asks);
}

// The simulator's true book, each side cut to depth.
Book trueBook(const FeedSim& sim, const std::string& venue, const std::string& symbol, int depth) {
  auto reply = sim.request("/control/book?venue=" + venue + "&symbol=" + symbol +
                           "&depth=" + std::to_string(depth));
  if (reply.status != 200) throw std::runtime_error("control/book: " + reply.body);
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(reply.body);
  Book b;
  for (auto [key, out] : {std::pair{"bids", &b.bids}, std::pair{"asks", &b.asks}}) {
    simdjson::dom::array rows = doc[key].get_array();
    for (simdjson::dom::element row : rows) {
      simdjson::dom::array cells = row.get_array();
      out->push_back(
          {number(cells.at(0).get_string().value()), number(cells.at(1).get_string().value())});
    }
  }
  return b;
}

// How many levels of the simulator's composite of symbol hold sizes from more than one venue.
int summedLevels(const FeedSim& sim, const std::string& symbol, int depth) {
  auto reply = sim.request("/control/book?venue=composite&symbol=" + symbol +
                           "&depth=" + std::to_string(depth));
  if (reply.status != 200) throw std::runtime_error("control/book: " + reply.body);
  simdjson::dom::parser parser;
  return static_cast<int>(parser.parse(reply.body)["summed_levels"].get_int64().value());
}

bool crossed(const Book& b) {
  return !b.bids.empty() && !b.asks.empty() && b.bids[0].price >= b.asks[0].price;
}

// Sizes at equal prices summed, each side cut to depth: what a merged snapshot must show.
Book mergedOf(const std::vector<Book>& books, int depth) {
  std::map<double, double, std::greater<>> bids;
  std::map<double, double> asks;
  for (const auto& b : books) {
    for (const auto& l : b.bids) bids[l.price] += l.size;
    for (const auto& l : b.asks) asks[l.price] += l.size;
  }
  Book m;
  for (auto& [p, s] : bids)
    if (static_cast<int>(m.bids.size()) < depth) m.bids.push_back({p, s});
  for (auto& [p, s] : asks)
    if (static_cast<int>(m.asks.size()) < depth) m.asks.push_back({p, s});
  return m;
}

// ---- The envelope stream on standard output ---------------------------------------------

// ---- The simulator's records ---------------------------------------------------------------

struct WsRecord {
  std::int64_t id = 0;
  std::string target;
  bool open = false;
};
struct Stats {
  std::vector<WsRecord> connections;
  std::vector<std::string> requests;  // REST targets in arrival order

  std::vector<WsRecord> binanceOpen() const {
    std::vector<WsRecord> out;
    for (const auto& c : connections)
      if (c.open && c.target.rfind("/binance/", 0) == 0) out.push_back(c);
    return out;
  }
  std::size_t requestsFor(const std::string& native) const {
    return static_cast<std::size_t>(
        std::count(requests.begin(), requests.end(), depthTarget(native)));
  }
  static std::string depthTarget(const std::string& native) {
    return "/binance/fapi/v1/depth?symbol=" + native + "&limit=1000";
  }
};

Stats stats(const FeedSim& sim) {
  auto reply = sim.request("/control/stats");
  if (reply.status != 200) throw std::runtime_error("control/stats: " + reply.body);
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(reply.body);
  Stats s;
  simdjson::dom::array connections = doc["connections"].get_array();
  for (simdjson::dom::element c : connections) {
    s.connections.push_back({c["id"].get_int64().value(),
                             std::string(c["target"].get_string().value()),
                             c["open"].get_bool().value()});
  }
  simdjson::dom::array requests = doc["http_requests"].get_array();
  for (simdjson::dom::element r : requests) s.requests.emplace_back(r.get_string().value());
  return s;
}

void control(const FeedSim& sim, const std::string& target) {
  auto reply = sim.request(target);
  ASSERT_EQ(reply.status, 200) << target << ": " << reply.body;
}

// ---- The service under test -------------------------------------------------------------

struct FeedOptions {
  std::vector<std::pair<std::string, std::string>> symbols = {
      {"BTC-USD", "BTCUSDT"}};  // canonical, native
  bool coinbase = false;  // also subscribe to the simulator's Coinbase feed (same canonical names)
  int bookDepth = 20;
  std::string strategy = "merge";
  bool coverageRefresh = true;  // off: the test switch that shows what books miss without it
};

class FeedRun {
 public:
  FeedRun(const FeedSim& sim, const FeedOptions& o) {
    std::string names, binance, coinbase;
    for (const auto& [canon, native] : o.symbols) {
      names += (names.empty() ? "" : ", ") + canon;
      binance += (binance.empty() ? "" : ", ") + canon + ": " + native;
      coinbase += (coinbase.empty() ? "" : ", ") + canon + ": " + canon;
    }
    std::string yaml = "symbols: [" + names + "]\n" +
                       "dry_run: true\n"
                       "reconnect_base_ms: 100\n"
                       "reconnect_max_ms: 1000\n"
                       "book_depth: " +
                       std::to_string(o.bookDepth) + "\n" + "strategy: " + o.strategy + "\n" +
                       "venues:\n";
    if (o.coinbase) {
      yaml += "  - name: coinbase\n    ws_url: " + sim.wsBase() + "/coinbase\n    symbols: {" +
              coinbase + "}\n";
    }
    yaml += "  - name: binance_futures\n    ws_url: " + sim.wsBase() +
            "/binance\n    rest_url: " + sim.httpBase() + "/binance\n    symbols: {" + binance +
            "}\n";
    SpawnOptions opts;
    opts.args = {"-config", dir_.write("config.yml", yaml)};
    opts.cwd = dir_.path();
    opts.env["NORVANE_API_KEY"] = std::nullopt;
    if (!o.coverageRefresh) opts.env["FEED_TEST_COVERAGE_REFRESH"] = "off";
    proc_ = Process::spawn(FEED_BIN, std::move(opts));
  }

  Process& proc() { return *proc_; }
  const std::vector<Envelope>& envelopes() { return reader_.update(proc_->out()); }

  // Log lines whose message (after the date and time) matches re as a whole.
  std::vector<std::string> logLines(const std::string& re) const {
    const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (" + re + ")");
    std::vector<std::string> out;
    std::smatch m;
    for (const auto& l : proc_->errLines())
      if (std::regex_match(l, m, line)) out.push_back(m[1].str());
    return out;
  }
  std::size_t count(const std::string& re) const { return logLines(re).size(); }
  bool waitCount(const std::string& re, std::size_t n) {
    return eventually([&] { return count(re) >= n; });
  }
  static std::string synced(const std::string& native) {
    return "binance: book " + native + " synced \\(lastUpdateId=\\d+\\)";
  }

  // The latest snapshot of symbol and the envelope right after it, if any.
  const Envelope* latest(const std::string& type, const std::string& symbol,
                         const Envelope** next = nullptr) {
    const auto& all = envelopes();
    for (std::size_t i = all.size(); i-- > 0;) {
      if (all[i].type == type && all[i].symbol == symbol) {
        if (next) *next = i + 1 < all.size() ? &all[i + 1] : nullptr;
        return &all[i];
      }
    }
    return nullptr;
  }

  // Waits until the latest snapshot of symbol equals want(); on failure says how they differ.
  ::testing::AssertionResult snapshotBecomes(const std::string& symbol,
                                             const std::function<Book()>& want) {
    Book expected;
    bool ok = eventually(
        [&] {
          expected = want();
          const Envelope* snap = latest("snapshot", symbol);
          return snap && sameBook(snap->book, expected);
        },
        kWait, 50ms);
    if (ok) return ::testing::AssertionSuccess();
    const Envelope* snap = latest("snapshot", symbol);
    return ::testing::AssertionFailure()
           << symbol << "\n want " << describe(expected) << "\n got  "
           << (snap ? describe(snap->book) : "no snapshot") << "\nstderr:\n"
           << proc_->err();
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  EnvelopeReader reader_;
};

// With the generators paused, the service's book for canonical (single Binance venue) must come
// to equal the simulator's true book; the generators run on afterwards.
::testing::AssertionResult quietBookMatches(FeedSim& sim, FeedRun& feed,
                                            const std::string& canonical, const std::string& native,
                                            int depth) {
  sim.request("/control/pause");
  auto result =
      feed.snapshotBecomes(canonical, [&] { return trueBook(sim, "binance", native, depth); });
  sim.request("/control/resume");
  return result;
}

std::unique_ptr<FeedSim> startSim(std::vector<std::string> args = {}) {
  return FeedSim::start(FEEDSIM_BIN, std::move(args));
}

// ---- A passive listener on the simulator's market stream ----------------------------------

// Reads one websocket from the simulator with a blocking socket, independently of the service's
// own client, and keeps every text message.
class WsTap {
 public:
  WsTap(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 200'000};  // lets the reader notice stop_
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("tap: connect");
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("tap: send");
    auto end = Clock::now() + 10s;
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (Clock::now() > end || !receive()) throw std::runtime_error("tap: no upgrade");
    }
    if (buf_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("tap: refused: " + buf_);
    buf_.erase(0, headerEnd + 4);
    reader_ = std::thread([this] { loop(); });
  }
  ~WsTap() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  bool receive() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }
  void loop() {
    std::string partial;
    while (!stop_) {
      // Server frames are not masked.
      while (buf_.size() >= 2) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
        std::uint64_t len = b(1) & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (buf_.size() < 4) break;
          len = (std::uint64_t{b(2)} << 8) | b(3);
          head = 4;
        } else if (len == 127) {
          if (buf_.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | b(static_cast<std::size_t>(i));
          head = 10;
        }
        if (buf_.size() < head + len) break;
        int opcode = b(0) & 0x0f;
        bool fin = (b(0) & 0x80) != 0;
        std::string payload = buf_.substr(head, len);
        buf_.erase(0, head + len);
        if (opcode == 8) return;
        if (opcode > 2) continue;  // control frames
        partial = opcode == 0 ? partial + payload : payload;
        if (fin) {
          std::lock_guard lock(mu_);
          messages_.push_back(partial);
        }
      }
      if (!receive()) return;
    }
  }

  int fd_ = -1;
  std::string buf_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

struct AggTrade {
  double price = 0, qty = 0;
  std::int64_t tradeTimeMs = 0;
  bool buyerMaker = false;
};

std::map<std::int64_t, AggTrade> aggTrades(const WsTap& tap) {
  std::map<std::int64_t, AggTrade> out;
  simdjson::dom::parser parser;
  for (const auto& m : tap.messages()) {
    simdjson::dom::element data = parser.parse(m)["data"];
    if (data["e"].get_string().value() != "aggTrade") continue;
    out[data["a"].get_int64().value()] = {
        number(data["p"].get_string().value()), number(data["q"].get_string().value()),
        data["T"].get_int64().value(), data["m"].get_bool().value()};
  }
  return out;
}

// ---- Tests --------------------------------------------------------------------------------

FeedOptions twoSymbols() {
  FeedOptions o;
  o.symbols = {{"BTC-USD", "BTCUSDT"}, {"ETH-USD", "ETHUSDT"}};
  return o;
}

TEST(BinanceE2E, ConnectsWithExactUrlsSyncsAndResyncsAfterAGap) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, twoSymbols());
  ASSERT_TRUE(feed.waitCount("binance: connected — symbols=2", 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 1)) << feed.proc().err();

  Stats st = stats(*sim);
  std::set<std::string> targets;
  for (const auto& c : st.binanceOpen()) targets.insert(c.target);
  const std::string depthPrefix = "/binance/public/stream?streams=";
  const std::string marketPrefix = "/binance/market/stream?streams=";
  const std::set<std::set<std::string>> allowed = {
      {depthPrefix + "btcusdt@depth@100ms/ethusdt@depth@100ms",
       marketPrefix + "btcusdt@aggTrade/btcusdt@ticker/ethusdt@aggTrade/ethusdt@ticker"},
      {depthPrefix + "btcusdt@depth@100ms/ethusdt@depth@100ms",
       marketPrefix + "ethusdt@aggTrade/ethusdt@ticker/btcusdt@aggTrade/btcusdt@ticker"},
      {depthPrefix + "ethusdt@depth@100ms/btcusdt@depth@100ms",
       marketPrefix + "btcusdt@aggTrade/btcusdt@ticker/ethusdt@aggTrade/ethusdt@ticker"},
      {depthPrefix + "ethusdt@depth@100ms/btcusdt@depth@100ms",
       marketPrefix + "ethusdt@aggTrade/ethusdt@ticker/btcusdt@aggTrade/btcusdt@ticker"},
  };
  EXPECT_EQ(st.binanceOpen().size(), 2u);
  EXPECT_TRUE(allowed.count(targets)) << testing::PrintToString(targets);
  EXPECT_EQ(
      std::multiset<std::string>(st.requests.begin(), st.requests.end()),
      (std::multiset<std::string>{Stats::depthTarget("BTCUSDT"), Stats::depthTarget("ETHUSDT")}));

  // Each synced line names the snapshot the simulator served, so its ID is a real update ID.
  auto line = feed.logLines(FeedRun::synced("BTCUSDT")).front();
  EXPECT_GT(std::stoll(line.substr(line.find('=') + 1)), 0) << line;

  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
  EXPECT_TRUE(quietBookMatches(*sim, feed, "ETH-USD", "ETHUSDT", 20));

  // One withheld diff breaks "pu": a new snapshot is fetched for that symbol alone.
  control(*sim, "/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  st = stats(*sim);
  EXPECT_EQ(st.requestsFor("BTCUSDT"), 2u);
  EXPECT_EQ(st.requestsFor("ETHUSDT"), 1u);
  EXPECT_EQ(feed.count(FeedRun::synced("ETHUSDT")), 1u);
  EXPECT_EQ(st.binanceOpen().size(), 2u) << "a gap must not end the connections";
  EXPECT_EQ(feed.count("binance: connected — symbols=2"), 1u);
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
}

TEST(BinanceE2E, FailedSnapshotsAreLoggedAndRetriedAfterTheirDelay) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, {});
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();

  struct Case {
    std::string fault, logged;      // logged: the error, as a pattern
    double minSeconds, maxSeconds;  // between the failed request and its retry
  } cases[] = {
      {"kind=http_status&status=500", "HTTP 500", 0.8, 2.5},
      {"kind=retry_after&status=429&seconds=3", "HTTP 429", 2.6, 5.0},
      {"kind=retry_after&status=418&seconds=2", "HTTP 418", 1.7, 4.0},
      {"kind=rest_garbage", "decode: .+", 0.8, 2.5},
      // The head of an error answer is all there is to read: a body that never completes
      // neither turns it into a time-out nor loses its Retry-After.
      {"kind=stalled_error&status=429&seconds=3", "HTTP 429", 2.6, 5.0},
  };
  std::size_t syncs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::size_t before = stats(*sim).requestsFor("BTCUSDT");
    const std::size_t linesBefore = feed.count("binance: snapshot BTCUSDT: " + c.logged);
    control(*sim, "/control/fault?venue=binance&" + c.fault);
    control(*sim, "/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");

    std::vector<Clock::time_point> arrivals;
    ASSERT_TRUE(eventually(
        [&] {
          std::size_t n = stats(*sim).requestsFor("BTCUSDT");
          while (before + arrivals.size() < n) arrivals.push_back(Clock::now());
          return arrivals.size() >= 2;
        },
        kWait, 10ms))
        << feed.proc().err();
    double gap = std::chrono::duration<double>(arrivals[1] - arrivals[0]).count();
    EXPECT_GE(gap, c.minSeconds);
    EXPECT_LE(gap, c.maxSeconds);

    ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), ++syncs)) << feed.proc().err();
    EXPECT_EQ(feed.count("binance: snapshot BTCUSDT: " + c.logged), linesBefore + 1)
        << feed.proc().err();
  }
  EXPECT_EQ(feed.count("binance: snapshot .*"), std::size(cases)) << feed.proc().err();
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
}

// A snapshot body with text after its first value is decoded from that value alone.
TEST(BinanceE2E, TrailingTextAfterTheSnapshotIsNotRead) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, {});
  control(*sim, "/control/fault?venue=binance&kind=rest_trailing&count=2");
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  control(*sim, "/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  EXPECT_EQ(stats(*sim).requestsFor("BTCUSDT"), 2u);
  EXPECT_EQ(feed.count("binance: snapshot .*"), 0u) << feed.proc().err();
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
}

// Odd members that no record reads, repeated members, invalid UTF-8 inside strings of binary
// frames: every diff still counts, so the book stays in sequence without a new snapshot.
TEST(BinanceE2E, OddMembersNeverCostADiff) {
  for (const char* what : {"out_of_range", "bad_utf8", "repeated"}) {
    SCOPED_TRACE(what);
    auto sim = startSim({"--rate", "50"});
    FeedRun feed(*sim, {});
    ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
    auto tradesBefore = [&] {
      std::size_t n = 0;
      for (const auto& e : feed.envelopes()) n += e.type == "trade";
      return n;
    };
    const std::size_t trades = tradesBefore();
    control(*sim,
            std::string("/control/fault?venue=binance&kind=odd_members&count=40&what=") + what);
    ASSERT_TRUE(eventually([&] {
      auto reply = sim->request("/control/stats");
      simdjson::dom::parser parser;
      simdjson::dom::element b = parser.parse(reply.body)["venues"]["binance"];
      return b["odd_depth_pending"].get_int64().value() == 0 &&
             b["odd_trades_pending"].get_int64().value() == 0;
    })) << feed.proc().err();
    EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
    EXPECT_EQ(stats(*sim).requestsFor("BTCUSDT"), 1u) << "a lost diff makes a gap";
    EXPECT_EQ(feed.count(FeedRun::synced("BTCUSDT")), 1u) << feed.proc().err();
    EXPECT_TRUE(eventually([&] { return tradesBefore() >= trades + 40; }))
        << "every odd trade is reported";
  }
}

// The venue bans the address: after a 429 no snapshot request of the connector goes out
// before its Retry-After has passed, neither for another symbol nor after a reconnect.
TEST(BinanceE2E, RetryAfterHoldsForEverySymbolAndConnection) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, twoSymbols());
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 1)) << feed.proc().err();

  control(*sim, "/control/fault?venue=binance&kind=retry_after&status=429&seconds=6");
  control(*sim, "/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
  ASSERT_TRUE(feed.waitCount("binance: snapshot BTCUSDT: HTTP 429", 1)) << feed.proc().err();
  const auto banned = Clock::now();
  const std::size_t requests = stats(*sim).requests.size();
  control(*sim, "/control/fault?venue=binance&kind=gap&symbol=ETHUSDT");
  control(*sim, "/control/fault?venue=binance&kind=close_market");
  ASSERT_TRUE(feed.waitCount("binance: connected — symbols=2", 2)) << feed.proc().err();

  // Nothing goes out while the ban lasts (with a margin for the machine's load) ...
  while (Clock::now() - banned < 5s) {
    ASSERT_EQ(stats(*sim).requests.size(), requests) << feed.proc().err();
    std::this_thread::sleep_for(100ms);
  }
  // ... and both books come back once it is over.
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 2)) << feed.proc().err();
  EXPECT_EQ(feed.count("binance: snapshot .*"), 1u) << feed.proc().err();
  EXPECT_TRUE(quietBookMatches(*sim, feed, "ETH-USD", "ETHUSDT", 20));
}

// Two canonical symbols on one native symbol: the later one gets the venue's data, the
// earlier one is never requested and never published.
TEST(BinanceE2E, SharedNativeSymbolFeedsOnlyTheLaterCanonicalSymbol) {
  auto sim = startSim({"--rate", "50"});
  FeedOptions o;
  o.symbols = {{"BTC-USD", "BTCUSDT"}, {"XBT-USD", "BTCUSDT"}};
  FeedRun feed(*sim, o);
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  EXPECT_TRUE(quietBookMatches(*sim, feed, "XBT-USD", "BTCUSDT", 20));
  EXPECT_EQ(stats(*sim).requestsFor("BTCUSDT"), 1u);
  EXPECT_EQ(feed.count(FeedRun::synced("BTCUSDT")), 1u);
  EXPECT_EQ(feed.latest("snapshot", "BTC-USD"), nullptr);
}

TEST(BinanceE2E, ClosedMarketStreamEndsBothConnectionsAndResetsEveryBook) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, twoSymbols());
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 1)) << feed.proc().err();
  std::set<std::int64_t> firstIds;
  for (const auto& c : stats(*sim).binanceOpen()) firstIds.insert(c.id);
  ASSERT_EQ(firstIds.size(), 2u);

  control(*sim, "/control/fault?venue=binance&kind=close_market");
  ASSERT_TRUE(feed.waitCount("binance: read: .+ — reconnecting in \\d+ms", 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount("binance: connected — symbols=2", 2)) << feed.proc().err();
  // A new lifetime starts every book over from a fresh snapshot, not only the one whose
  // stream broke.
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 2)) << feed.proc().err();

  Stats st = stats(*sim);
  EXPECT_EQ(st.requestsFor("BTCUSDT"), 2u);
  EXPECT_EQ(st.requestsFor("ETHUSDT"), 2u);
  auto open = st.binanceOpen();
  ASSERT_EQ(open.size(), 2u) << "the depth connection of the old lifetime must be closed too";
  for (const auto& c : open) EXPECT_FALSE(firstIds.count(c.id)) << c.target;
  EXPECT_EQ(feed.count("binance: read: .+"), 1u) << "only the first read error is logged";
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
  EXPECT_TRUE(quietBookMatches(*sim, feed, "ETH-USD", "ETHUSDT", 20));
}

// A snapshot still on its way when the lifetime ends is abandoned with it: the next lifetime
// syncs from its own request, and the late answer neither syncs a book nor counts as a failure.
TEST(BinanceE2E, ASnapshotInFlightWhenTheLifetimeEndsIsAbandoned) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, twoSymbols());
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 1)) << feed.proc().err();

  control(*sim, "/control/fault?venue=binance&kind=slow_rest&ms=4000&count=1");
  control(*sim, "/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
  ASSERT_TRUE(eventually([&] { return stats(*sim).requestsFor("BTCUSDT") == 2u; }, kWait, 10ms))
      << feed.proc().err();
  control(*sim, "/control/fault?venue=binance&kind=close_market");
  ASSERT_TRUE(feed.waitCount("binance: connected — symbols=2", 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 2)) << feed.proc().err();

  // Past the moment the slow answer was due.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(feed.count(FeedRun::synced("BTCUSDT")), 2u) << feed.proc().err();
  EXPECT_EQ(feed.count("binance: snapshot .*"), 0u) << feed.proc().err();
  EXPECT_EQ(stats(*sim).requestsFor("BTCUSDT"), 3u);
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
}

TEST(BinanceE2E, CloseFrameEndsTheReadAtOnceEvenIfTheVenueKeepsTcpOpen) {
  auto sim = startSim({"--rate", "50"});
  FeedRun feed(*sim, twoSymbols());
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 1)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 1)) << feed.proc().err();

  // The depth stream says goodbye, then neither reads the answer nor drops the connection.
  control(*sim, "/control/fault?venue=binance&kind=close_frame_hold&conn=depth&reason=bye");
  const auto closedAt = Clock::now();
  ASSERT_TRUE(feed.waitCount("binance: .+ — reconnecting in \\d+ms", 1)) << feed.proc().err();
  // About a second for the venue to drop TCP; the 30 s read deadline is what this must not be.
  EXPECT_LT(Clock::now() - closedAt, 10s);
  EXPECT_EQ(
      feed.count("binance: read: websocket: close 1000 \\(normal\\): bye — reconnecting in \\d+ms"),
      1u)
      << feed.proc().err();

  ASSERT_TRUE(feed.waitCount("binance: connected — symbols=2", 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("BTCUSDT"), 2)) << feed.proc().err();
  ASSERT_TRUE(feed.waitCount(FeedRun::synced("ETHUSDT"), 2)) << feed.proc().err();
  // The feed dropped the held connection itself: only the new lifetime's two remain.
  EXPECT_TRUE(eventually([&] { return stats(*sim).binanceOpen().size() == 2u; }, kWait, 50ms));
  EXPECT_TRUE(quietBookMatches(*sim, feed, "BTC-USD", "BTCUSDT", 20));
  EXPECT_TRUE(quietBookMatches(*sim, feed, "ETH-USD", "ETHUSDT", 20));
}

TEST(BinanceE2E, AggregateTradesKeepIdTimeAndSide) {
  auto sim = startSim({"--rate", "50"});
  WsTap tap(sim->port(), "/binance/market/stream?streams=btcusdt@aggTrade/btcusdt@ticker");
  FeedRun feed(*sim, {});

  std::size_t matched = 0, mismatched = 0;
  std::set<std::string> sidesChecked;
  std::ostringstream problems;
  auto check = [&] {
    matched = mismatched = 0;
    sidesChecked.clear();
    problems.str("");
    auto seen = aggTrades(tap);
    const AggTrade* last = nullptr;  // the trade of the latest trade envelope
    for (const auto& e : feed.envelopes()) {
      if (e.type == "trade") {
        last = nullptr;
        const std::string prefix = "binance_futures:";
        if (e.tradeId.rfind(prefix, 0) != 0 || e.topic != "market.feed.BTC-USD.trade") {
          ++mismatched;
          problems << "trade_id " << e.tradeId << " topic " << e.topic << '\n';
          continue;
        }
        auto it = seen.find(std::stoll(e.tradeId.substr(prefix.size())));
        if (it == seen.end()) continue;  // before the tap connected, or not read yet
        last = &it->second;
        const AggTrade& t = it->second;
        if (e.price == t.price && e.size == t.qty && e.ts == t.tradeTimeMs * 1'000'000) {
          ++matched;
        } else {
          ++mismatched;
          problems << e.tradeId << ": " << e.price << ' ' << e.size << ' ' << e.ts << '\n';
        }
      } else if (e.type == "ticker" && last) {
        // Trades and tickers share one ordered queue: a ticker carries the side and size of the
        // trade envelope before it.
        std::string want = last->buyerMaker ? "sell" : "buy";
        if (e.side == want && e.lastSize == last->qty) {
          sidesChecked.insert(want);
        } else {
          ++mismatched;
          problems << "ticker side " << e.side << " size " << e.lastSize << " want " << want
                   << '\n';
        }
      }
    }
    return mismatched > 0 || (matched >= 10 && sidesChecked.size() == 2);
  };
  ASSERT_TRUE(eventually(check, kWait, 100ms))
      << "matched " << matched << " sides " << testing::PrintToString(sidesChecked) << "\n"
      << feed.proc().err();
  EXPECT_EQ(mismatched, 0u) << problems.str();
}

// Two feeds on one simulator, one per strategy: the merged book is the sum of both venues' true
// books, and the quote follows the configured strategy. ETH trades in cents on both simulated
// venues, so their books share prices and the sums are exercised.
TEST(BinanceE2E, TwoVenuesMergeBooksAndQuoteByStrategy) {
  const int depth = 10;
  auto sim = startSim({"--rate", "50"});
  FeedOptions opts;
  opts.symbols = {{"ETH-USD", "ETHUSDT"}};
  opts.coinbase = true;
  opts.bookDepth = depth;
  opts.strategy = "merge";
  FeedRun merge(*sim, opts);
  opts.strategy = "weighted_median";
  FeedRun median(*sim, opts);
  for (FeedRun* f : {&merge, &median}) {
    ASSERT_TRUE(f->waitCount(FeedRun::synced("ETHUSDT"), 1)) << f->proc().err();
    ASSERT_TRUE(f->waitCount("coinbase: book ETH-USD ready .*", 1)) << f->proc().err();
  }
  // Let both venues publish for a while as the books move.
  ASSERT_TRUE(eventually(
      [&] { return merge.envelopes().size() > 300 && median.envelopes().size() > 300; }));

  // Every merge-strategy ticker is the mid of the snapshot published just before it.
  std::size_t pairs = 0;
  const auto& all = merge.envelopes();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].type != "ticker" || all[i - 1].type != "snapshot") continue;
    const Book& b = all[i - 1].book;
    ASSERT_FALSE(b.bids.empty() || b.asks.empty());
    EXPECT_EQ(all[i].bestBid, b.bids[0].price);
    EXPECT_EQ(all[i].bestAsk, b.asks[0].price);
    EXPECT_EQ(all[i].price, (b.bids[0].price + b.asks[0].price) * 0.5);
    ++pairs;
  }
  EXPECT_GT(pairs, 10u);

  sim->request("/control/pause");
  Book cb = trueBook(*sim, "coinbase", "ETH-USD", depth);
  Book bn = trueBook(*sim, "binance", "ETHUSDT", depth);
  Book want = mergedOf({cb, bn}, depth);
  for (FeedRun* f : {&merge, &median}) {
    ASSERT_TRUE(f->snapshotBecomes("ETH-USD", [&] { return want; }))
        << "coinbase " << describe(cb) << "\nbinance " << describe(bn);
  }
  const Envelope* ticker = nullptr;
  // The ticker is written right after its snapshot.
  ASSERT_TRUE(eventually([&] { return merge.latest("snapshot", "ETH-USD", &ticker) && ticker; }));
  ASSERT_EQ(ticker->type, "ticker");
  EXPECT_EQ(ticker->bestBid, want.bids[0].price);
  EXPECT_EQ(ticker->bestAsk, want.asks[0].price);
  EXPECT_EQ(ticker->price, (want.bids[0].price + want.asks[0].price) * 0.5);

  ASSERT_TRUE(eventually([&] { return median.latest("snapshot", "ETH-USD", &ticker) && ticker; }));
  ASSERT_EQ(ticker->type, "ticker");
  auto between = [](double v, double a, double b) {
    return std::min(a, b) <= v && v <= std::max(a, b);
  };
  double cbMid = (cb.bids[0].price + cb.asks[0].price) * 0.5;
  double bnMid = (bn.bids[0].price + bn.asks[0].price) * 0.5;
  EXPECT_TRUE(between(ticker->bestBid, cb.bids[0].price, bn.bids[0].price)) << ticker->bestBid;
  EXPECT_TRUE(between(ticker->bestAsk, cb.asks[0].price, bn.asks[0].price)) << ticker->bestAsk;
  EXPECT_TRUE(between(ticker->price, cbMid, bnMid)) << ticker->price;
  sim->request("/control/resume");
}

// Both venues price one market. The published composite is rarely crossed, and once the
// generators pause it equals the simulator's own composite, with levels summed from both venues;
// the depth is the service's default, so both sides of the comparison cut the same 40 levels.
TEST(BinanceE2E, TwoVenuesOfOneMarketPublishTheSimulatorsComposite) {
  const int depth = 40;
  auto sim = startSim({"--rate", "50"});
  FeedOptions opts = twoSymbols();
  opts.coinbase = true;
  opts.bookDepth = depth;
  FeedRun feed(*sim, opts);
  for (const char* native : {"BTCUSDT", "ETHUSDT"})
    ASSERT_TRUE(feed.waitCount(FeedRun::synced(native), 1)) << feed.proc().err();
  for (const char* product : {"BTC-USD", "ETH-USD"})
    ASSERT_TRUE(feed.waitCount(std::string("coinbase: book ") + product + " ready .*", 1))
        << feed.proc().err();
  ASSERT_TRUE(eventually([&] { return feed.envelopes().size() > 600; }));

  std::size_t snapshots = 0, crossedSnapshots = 0;
  for (const auto& e : feed.envelopes()) {
    if (e.type != "snapshot") continue;
    ++snapshots;
    crossedSnapshots += crossed(e.book) ? 1 : 0;
  }
  // Venues walking on their own were crossed nine times in ten.
  EXPECT_LT(crossedSnapshots * 20, snapshots) << crossedSnapshots << " of " << snapshots;

  sim->request("/control/pause");
  int summed = 0;
  for (const char* symbol : {"BTC-USD", "ETH-USD"}) {
    Book want = trueBook(*sim, "composite", symbol, depth);
    EXPECT_TRUE(feed.snapshotBecomes(symbol, [&] { return want; }));
    EXPECT_FALSE(crossed(want)) << symbol << " " << describe(want);
    summed += summedLevels(*sim, symbol, depth);
  }
  EXPECT_GE(summed, 3) << "levels where both venues' sizes meet";
  sim->request("/control/resume");
}

// One venue moved 20 bps up: its bids are over the other's asks, the published composite is
// crossed as the true one is, and each strategy quotes from it as configured.
TEST(BinanceE2E, ADivergedVenueCrossesTheCompositeAndTheTickerFollowsTheStrategy) {
  const int depth = 10;
  auto sim = startSim({"--rate", "50"});
  FeedOptions opts;
  opts.symbols = {{"ETH-USD", "ETHUSDT"}};
  opts.coinbase = true;
  opts.bookDepth = depth;
  opts.strategy = "merge";
  FeedRun merge(*sim, opts);
  opts.strategy = "weighted_median";
  FeedRun median(*sim, opts);
  for (FeedRun* f : {&merge, &median}) {
    ASSERT_TRUE(f->waitCount(FeedRun::synced("ETHUSDT"), 1)) << f->proc().err();
    ASSERT_TRUE(f->waitCount("coinbase: book ETH-USD ready .*", 1)) << f->proc().err();
  }

  control(*sim, "/control/fault?venue=coinbase&kind=diverge&bps=20&ms=600000");
  auto latestCrossed = [](FeedRun& f) {
    const Envelope* snap = f.latest("snapshot", "ETH-USD");
    return snap && crossed(snap->book);
  };
  ASSERT_TRUE(eventually([&] { return latestCrossed(merge) && latestCrossed(median); }))
      << "no crossed composite published";

  sim->request("/control/pause");
  Book cb = trueBook(*sim, "coinbase", "ETH-USD", depth);
  Book bn = trueBook(*sim, "binance", "ETHUSDT", depth);
  Book want = trueBook(*sim, "composite", "ETH-USD", depth);
  ASSERT_TRUE(crossed(want)) << describe(want);
  EXPECT_TRUE(sameBook(want, mergedOf({cb, bn}, depth)));
  for (FeedRun* f : {&merge, &median})
    ASSERT_TRUE(f->snapshotBecomes("ETH-USD", [&] { return want; }));

  const Envelope* ticker = nullptr;
  ASSERT_TRUE(eventually([&] { return merge.latest("snapshot", "ETH-USD", &ticker) && ticker; }));
  ASSERT_EQ(ticker->type, "ticker");
  EXPECT_EQ(ticker->bestBid, want.bids[0].price);
  EXPECT_EQ(ticker->bestAsk, want.asks[0].price);
  EXPECT_GT(ticker->bestBid, ticker->bestAsk) << "merge passes a crossed top on unchanged";
  EXPECT_EQ(ticker->price, (want.bids[0].price + want.asks[0].price) * 0.5);

  ASSERT_TRUE(eventually([&] { return median.latest("snapshot", "ETH-USD", &ticker) && ticker; }));
  ASSERT_EQ(ticker->type, "ticker");
  auto between = [](double v, double a, double b) {
    return std::min(a, b) <= v && v <= std::max(a, b);
  };
  double cbMid = (cb.bids[0].price + cb.asks[0].price) * 0.5;
  double bnMid = (bn.bids[0].price + bn.asks[0].price) * 0.5;
  // Each venue's own top is blended: the median's bid stays below the diverged venue's bid.
  EXPECT_TRUE(between(ticker->bestBid, cb.bids[0].price, bn.bids[0].price)) << ticker->bestBid;
  EXPECT_TRUE(between(ticker->bestAsk, cb.asks[0].price, bn.asks[0].price)) << ticker->bestAsk;
  EXPECT_TRUE(between(ticker->price, cbMid, bnMid)) << ticker->price;
  sim->request("/control/resume");
}

// Gaps at random moments on either symbol: every resynchronisation leads to the true book.
TEST(BinanceE2E, RandomGapsAlwaysResyncToTheTrueBook) {
  const int depth = 100;
  auto sim = startSim({"--rate", "100"});
  FeedOptions opts = twoSymbols();
  opts.bookDepth = depth;
  FeedRun feed(*sim, opts);
  std::map<std::string, std::size_t> syncs = {{"BTCUSDT", 1}, {"ETHUSDT", 1}};
  for (const auto& [native, n] : syncs) ASSERT_TRUE(feed.waitCount(FeedRun::synced(native), n));

  std::mt19937 rng(20240611);
  const std::pair<std::string, std::string> symbols[] = {{"BTC-USD", "BTCUSDT"},
                                                         {"ETH-USD", "ETHUSDT"}};
  for (int round = 0; round < 8; ++round) {
    // One symbol or both at once (two resynchronisations in flight).
    std::size_t pick = rng() % 3;
    std::vector<std::pair<std::string, std::string>> hit;
    for (std::size_t i = 0; i < 2; ++i)
      if (pick == 2 || pick == i) hit.push_back(symbols[i]);
    SCOPED_TRACE("round " + std::to_string(round) + " pick " + std::to_string(pick));
    // Let the books move between gaps: a stream of diffs, not a pause, is what is being followed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    for (const auto& [canonical, native] : hit) {
      int count = 1 + static_cast<int>(rng() % 3);
      control(*sim, "/control/fault?venue=binance&kind=gap&symbol=" + native +
                        "&count=" + std::to_string(count));
      ++syncs[native];
    }
    for (const auto& [canonical, native] : hit) {
      ASSERT_TRUE(feed.waitCount(FeedRun::synced(native), syncs[native])) << feed.proc().err();
      EXPECT_TRUE(quietBookMatches(*sim, feed, canonical, native, depth));
    }
  }
  // Exactly one new snapshot per gap, and no reconnect or failed request on the way.
  for (const auto& [native, n] : syncs) EXPECT_EQ(feed.count(FeedRun::synced(native)), n) << native;
  EXPECT_EQ(feed.count("binance: connected — symbols=2"), 1u) << feed.proc().err();
  EXPECT_EQ(feed.count("binance: snapshot .*"), 0u) << feed.proc().err();
}

}  // namespace
}  // namespace feed

namespace feed {
namespace {

// A market deeper than a snapshot holds, drifting down 2 bps a second: after about 12 s the top
// of the bids has moved past the first snapshot's deepest bid, onto levels that rested there all
// along and never changed. Two services watch it: one refreshes its snapshot before the edge,
// one is kept from doing so. Every time the generators pause, the first publishes the true top
// 40 levels; the second, once the market has left its snapshot, publishes fewer bids (the true
// best ones, never a level with a hole in front of it), and then none.
TEST(BinanceE2E, DeepMarketBooksStayTrueOnlyWithCoverageRefreshes) {
  auto sim = startSim({"--deep-market", "-120", "--rate", "20"});
  constexpr int kDepth = 40;
  FeedOptions refreshing;
  refreshing.bookDepth = kDepth;
  FeedOptions stuck = refreshing;
  stuck.coverageRefresh = false;
  FeedRun live(*sim, refreshing);
  FeedRun frozen(*sim, stuck);
  ASSERT_TRUE(live.waitCount(FeedRun::synced("BTCUSDT"), 1)) << live.proc().err();
  ASSERT_TRUE(frozen.waitCount(FeedRun::synced("BTCUSDT"), 1)) << frozen.proc().err();

  auto truth = [&] { return trueBook(*sim, "binance", "BTCUSDT", kDepth); };
  int frozenShort = 0;
  for (int checkpoint = 1; checkpoint <= 5; ++checkpoint) {
    std::this_thread::sleep_for(4s);
    SCOPED_TRACE("checkpoint " + std::to_string(checkpoint));
    control(*sim, "/control/pause");
    EXPECT_TRUE(live.snapshotBecomes("BTC-USD", truth));
    // The asks move away from their edge and stay whole: once they match, the service has
    // caught up with the pause.
    const Book want = truth();
    ASSERT_TRUE(eventually([&] {
      const Envelope* snap = frozen.latest("snapshot", "BTC-USD");
      return snap && sameSide(snap->book.asks, want.asks);
    })) << frozen.proc().err();
    const Book got = frozen.latest("snapshot", "BTC-USD")->book;
    ASSERT_LE(got.bids.size(), want.bids.size());
    EXPECT_TRUE(sameSide(got.bids, {want.bids.begin(), want.bids.begin() + got.bids.size()}))
        << "published bids are the true best ones\n got  " << describe(got) << "\n want "
        << describe(want);
    if (got.bids.size() < want.bids.size()) ++frozenShort;
    control(*sim, "/control/resume");
  }
  EXPECT_GE(frozenShort, 2) << "the market left the first snapshot early in the run";
  // Between the pauses too: no snapshot of the refreshing service was ever cut short.
  std::size_t snapshots = 0;
  for (const Envelope& e : live.envelopes()) {
    if (e.type != "snapshot") continue;
    ++snapshots;
    EXPECT_EQ(e.book.bids.size(), std::size_t{kDepth}) << describe(e.book);
    EXPECT_EQ(e.book.asks.size(), std::size_t{kDepth}) << describe(e.book);
  }
  EXPECT_GT(snapshots, 100u);
  // One sync for each service, and refreshes for the live one only.
  EXPECT_GE(stats(*sim).requestsFor("BTCUSDT"), 2u + 2u);
  EXPECT_EQ(live.count("binance: book BTCUSDT refreshed before the market left its snapshot .*"),
            1u)
      << "logged once a minute";
  EXPECT_EQ(frozen.count("binance: book BTCUSDT refreshed.*"), 0u);
}

}  // namespace
}  // namespace feed
