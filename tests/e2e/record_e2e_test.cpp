// Recording and replay with the real binary against the simulator: a session with faults is
// recorded and replayed twice (the same bytes both times, the live run's trades and last books),
// a recording cut by SIGKILL reads back to its last second, and a disk that refuses the files
// costs records, counted, never the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "feedsim_harness.h"
#include "process.h"
#include "record/file_reader.h"
#include "record/file_writer.h"
#include "record/recording.h"
#include "stdout_envelopes.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto kWait = 30s;

std::string configFor(const test::FeedSim& sim, const std::string& recDir,
                      const std::string& extra = "") {
  return "name: rec-e2e\n"
         "symbols: [BTC-USD, ETH-USD]\n"
         "dry_run: true\n"
         "reconnect_base_ms: 100\n"
         "reconnect_max_ms: 200\n"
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
         "    symbols: {BTC-USD: BTCUSDT, ETH-USD: ETHUSDT}\n"
         "record:\n"
         "  enabled: true\n"
         "  dir: " +
         recDir + "\n" + extra;
}

std::unique_ptr<test::Process> startFeed(const std::vector<std::string>& args,
                                         std::optional<std::string> apiKey = std::nullopt) {
  test::SpawnOptions opts;
  opts.args = args;
  opts.env["NORVANE_API_KEY"] = apiKey;
  return test::Process::spawn(FEED_BIN, opts);
}

std::size_t countErrLines(const test::Process& p, const std::string& needle) {
  auto lines = p.errLines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

bool booksUp(const test::Process& p, std::size_t times) {
  return countErrLines(p, "binance: book BTCUSDT synced") >= times &&
         countErrLines(p, "binance: book ETHUSDT synced") >= times &&
         countErrLines(p, "coinbase: book BTC-USD ready") >= 1 &&
         countErrLines(p, "coinbase: book ETH-USD ready") >= 1;
}

std::vector<record::Record> readRecording(const std::string& dir, bool* truncated = nullptr) {
  auto files = record::recordingFiles({dir});
  EXPECT_TRUE(files.ok()) << (files ? "" : files.error().text);
  std::vector<record::Record> out;
  if (!files) return out;
  auto merged = record::MergedReader::open(*files);
  EXPECT_TRUE(merged.ok());
  record::Record r;
  for (;;) {
    auto got = merged->next(r);
    EXPECT_TRUE(got.ok()) << (got ? "" : got.error().text);
    if (!got || !*got) break;
    out.push_back(r);
  }
  if (truncated) *truncated = !merged->truncatedFiles().empty();
  return out;
}

// An envelope's payload as printed: from "payload" to its end.
std::string payloadText(const std::string& envelope) {
  auto at = envelope.find("\"payload\"");
  return at == std::string::npos ? "" : envelope.substr(at);
}

std::string envelopeType(const std::string& envelope) {
  static const std::regex type(R"re("type": "([a-z]+)")re");
  std::smatch m;
  return std::regex_search(envelope, m, type) ? m[1].str() : "";
}

std::string symbolOf(const std::string& envelope) {
  static const std::regex symbol(R"re("symbol": "([A-Z-]+)")re");
  std::smatch m;
  return std::regex_search(envelope, m, symbol) ? m[1].str() : "";
}

struct Output {
  std::vector<std::string> trades;              // payloads, in order
  std::map<std::string, std::string> lastBook;  // symbol -> its last snapshot's payload
};

Output digest(const std::string& out) {
  bool layoutOk = false;
  Output d;
  for (const auto& env : test::splitValues(out, &layoutOk)) {
    const std::string type = envelopeType(env);
    if (type == "trade") d.trades.push_back(payloadText(env));
    if (type == "snapshot") d.lastBook[symbolOf(env)] = payloadText(env);
  }
  EXPECT_TRUE(layoutOk);
  return d;
}

std::string replay(const std::string& config, const std::string& recDir) {
  auto p = startFeed({"-config", config, "-replay", recDir});
  auto st = p->waitExit(120s);
  EXPECT_TRUE(st && st->ok()) << (st ? st->text() : "still running") << "\n" << p->err();
  EXPECT_EQ(countErrLines(*p, "replay: done — "), 1u) << p->err();
  return p->out();
}

// A Binance gap whose refetch first meets a 429, and a Coinbase connection dropped: the replay
// goes through the same resynchronisation and reconnection, from the recording alone.
TEST(RecordReplayE2ETest, AFaultySessionReplaysTheSameTwiceAndAsItRanLive) {
  auto sim = test::FeedSim::start(FEEDSIM_BIN);
  test::TempDir dir;
  const std::string recDir = dir.path() + "/rec";
  const std::string config = dir.write("config.yml", configFor(*sim, recDir));
  const std::string apiKey = "key-that-must-stay-out-7f3a";
  auto live = startFeed({"-config", config}, apiKey);
  ASSERT_TRUE(eventually([&] { return booksUp(*live, 1); }, kWait)) << live->err();
  std::this_thread::sleep_for(500ms);

  sim->get("/control/fault?venue=binance&kind=retry_after&status=429&seconds=1&count=1");
  sim->get("/control/fault?venue=binance&kind=gap&symbol=BTCUSDT");
  ASSERT_TRUE(
      eventually([&] { return countErrLines(*live, "binance: book BTCUSDT synced") >= 2; }, kWait))
      << live->err();
  EXPECT_GE(countErrLines(*live, "binance: snapshot BTCUSDT: HTTP 429"), 1u) << live->err();
  sim->get("/control/fault?venue=coinbase&kind=close");
  ASSERT_TRUE(eventually([&] { return countErrLines(*live, "coinbase: connected") >= 2; }, kWait))
      << live->err();
  std::this_thread::sleep_for(1s);
  // Quiet before the stop, so that the live run's last books are the books after the last
  // message, as the replay's are.
  sim->get("/control/pause");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(live->signal(SIGTERM));
  auto st = live->waitExit(kWait);
  ASSERT_TRUE(st && st->ok()) << (st ? st->text() : "still running") << "\n" << live->err();

  // The recording holds the faults, and nothing of the hub's key.
  auto records = readRecording(recDir);
  for (const auto& r : records)
    ASSERT_EQ((r.name + r.retryAfter + r.data).find(apiKey), std::string::npos);
  auto has = [&](auto pred) { return std::count_if(records.begin(), records.end(), pred); };
  EXPECT_EQ(has([](const record::Record& r) {
              return r.kind == record::Kind::rest && r.status == 429 && r.retryAfter == "1";
            }),
            1);
  EXPECT_EQ(has([](const record::Record& r) {
              return r.venue == "coinbase" && r.name == record::kSubscribed;
            }),
            2);
  EXPECT_GE(has([](const record::Record& r) {
              return r.venue == "coinbase" && r.name == record::kClosed;
            }),
            1);

  const std::string first = replay(config, recDir);
  const std::string second = replay(config, recDir);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first == second) << "the two replays differ";
  // Nothing is dialled in a replay: endpoints configured elsewhere (a recording from production
  // replayed on a desk) change nothing.
  std::string moved = configFor(*sim, recDir);
  for (const std::string from : {sim->wsBase(), sim->httpBase()})
    for (auto at = moved.find(from); at != std::string::npos; at = moved.find(from))
      moved.replace(at, from.size(), "http://127.0.0.1:1/elsewhere");
  EXPECT_TRUE(replay(dir.write("moved.yml", moved), recDir) == first)
      << "a replay under other endpoints differs";

  const Output liveOut = digest(live->out()), replayed = digest(first);
  EXPECT_GT(liveOut.trades.size(), 10u);
  EXPECT_EQ(replayed.trades, liveOut.trades);
  ASSERT_EQ(liveOut.lastBook.size(), 2u);
  EXPECT_EQ(replayed.lastBook, liveOut.lastBook);
}

// The payloads of one venue's trades, in order.
std::vector<std::string> tradesOf(const Output& o, const std::string& venue) {
  std::vector<std::string> out;
  for (const auto& t : o.trades)
    if (t.find("\"trade_id\": \"" + venue + ":") != std::string::npos) out.push_back(t);
  return out;
}

// The simulator plays a recording to a live feed over the network: the same messages, so the
// same trades in the same order.
TEST(RecordE2ETest, TheSimulatorServesARecording) {
  test::TempDir dir;
  const std::string recDir = dir.path() + "/rec";
  std::string recorded;
  {
    auto sim = test::FeedSim::start(FEEDSIM_BIN);
    auto live = startFeed({"-config", dir.write("live.yml", configFor(*sim, recDir))});
    ASSERT_TRUE(eventually([&] { return booksUp(*live, 1); }, kWait)) << live->err();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(live->signal(SIGTERM));
    auto st = live->waitExit(kWait);
    ASSERT_TRUE(st && st->ok()) << live->err();
    recorded = live->out();
  }
  auto replaying = test::FeedSim::start(
      FEEDSIM_BIN, {"--replay-recording", recDir, "--replay-speed", "1", "--no-replay-heartbeats"});
  auto fed =
      startFeed({"-config", dir.write("fed.yml", configFor(*replaying, dir.path() + "/again"))});
  ASSERT_TRUE(eventually([&] { return booksUp(*fed, 1); }, kWait)) << fed->err();
  const auto want = tradesOf(digest(recorded), "coinbase");
  ASSERT_GT(want.size(), 3u);
  ASSERT_TRUE(
      eventually([&] { return tradesOf(digest(fed->out()), "coinbase").size() >= 3; }, kWait));
  ASSERT_TRUE(fed->signal(SIGTERM));
  ASSERT_TRUE(fed->waitExit(kWait));
  const auto got = tradesOf(digest(fed->out()), "coinbase");
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// The service's clock in a replay is the recorded receive time: "ts" is the time of the record
// that caused the envelope, and the publication gap is kept in recorded time, however fast the
// replay runs. A hand-made recording: a book, then an update every millisecond for a second.
TEST(RecordE2ETest, ReplayTimeIsTheRecordedTime) {
  test::TempDir dir;
  constexpr std::int64_t kT0 = 1797313288'000000000, kMs = 1'000'000;
  {
    record::VenueFile f("coinbase", {dir.path() + "/rec", 1 << 30, 3600'000'000'000});
    std::filesystem::create_directories(dir.path() + "/rec");
    auto add = [&](std::int64_t t, std::string kind, std::string name, std::string data) {
      record::Record r;
      r.recvNanos = t;
      r.venue = "coinbase";
      r.conn = "ws";
      r.kind = kind == "event" ? record::Kind::event : record::Kind::text;
      r.name = std::move(name);
      r.data = std::move(data);
      f.add(r);
    };
    add(kT0, "event", std::string(record::kSubscribed), "");
    add(kT0 + kMs, "text", "",
        R"({"type":"snapshot","product_id":"BTC-USD","bids":[["100","1"]],"asks":[["101","1"]]})");
    for (int i = 1; i <= 1000; ++i)
      add(kT0 + (i + 1) * kMs, "text", "",
          R"({"type":"l2update","product_id":"BTC-USD","changes":[["buy","100",")" +
              std::to_string(i + 1) + R"("]]})");
  }
  const std::string config = dir.write("config.yml",
                                       "symbols: [BTC-USD]\n"
                                       "dry_run: true\n"
                                       "snapshot_interval_ms: 100\n"
                                       "venues:\n"
                                       "  - name: coinbase\n"
                                       "    symbols: {BTC-USD: BTC-USD}\n");
  auto p = startFeed({"-config", config, "-replay", dir.path() + "/rec"});
  auto st = p->waitExit(kWait);
  ASSERT_TRUE(st && st->ok()) << p->err();
  test::EnvelopeReader reader;
  std::vector<std::int64_t> snapshots;
  for (const auto& env : reader.update(p->out()))
    if (env.type == "snapshot") snapshots.push_back(env.ts);
  // At the first record with a book, then each time the gap has passed: 0, 100 ... 1000 ms.
  ASSERT_EQ(snapshots.size(), 11u) << p->out().substr(0, 2000);
  for (std::size_t i = 0; i < snapshots.size(); ++i)
    EXPECT_EQ(snapshots[i], kT0 + static_cast<std::int64_t>(i * 100 + 1) * kMs) << i;
}

// A replay that cannot start says why and ends with status 1; one that meets a broken file
// logs it and plays the rest.
TEST(RecordE2ETest, ReplayOfWhatIsNoRecording) {
  test::TempDir dir;
  const std::string config = dir.write("config.yml",
                                       "symbols: [BTC-USD]\n"
                                       "dry_run: true\n"
                                       "venues:\n"
                                       "  - name: coinbase\n"
                                       "    symbols: {BTC-USD: BTC-USD}\n");
  const struct {
    std::string path, line;
  } refused[] = {
      {dir.path() + "/missing",
       "feed: replay: open " + dir.path() + "/missing: no such file or directory"},
      {dir.path(), "feed: replay: " + dir.path() + ": no recording files (*.rec.zst) in it"},
  };
  for (const auto& c : refused) {
    auto p = startFeed({"-config", config, "-replay", c.path});
    auto st = p->waitExit(kWait);
    ASSERT_TRUE(st && st->exited) << c.path;
    EXPECT_EQ(st->code, 1) << c.path;
    EXPECT_TRUE(p->waitForErrLine(c.line, 1s)) << p->err();
    EXPECT_EQ(p->out(), "");
  }
  const std::string junk = dir.write("rec/coinbase-x.rec.zst", "not zstd");
  auto p = startFeed({"-config", config, "-replay", junk});
  auto st = p->waitExit(kWait);
  ASSERT_TRUE(st && st->ok()) << p->err();
  EXPECT_TRUE(p->waitForErrLine("replay: " + junk + ": ", 1s)) << p->err();
  EXPECT_TRUE(p->waitForErrLine("replay: done — 0 records", 1s)) << p->err();
}

// The writer flushes a frame every second: a process killed outright leaves files that read
// back whole up to about then.
TEST(RecordE2ETest, SigkillLosesAtMostTheLastSecond) {
  auto sim = test::FeedSim::start(FEEDSIM_BIN);
  test::TempDir dir;
  const std::string recDir = dir.path() + "/rec";
  auto live = startFeed({"-config", dir.write("config.yml", configFor(*sim, recDir))});
  ASSERT_TRUE(eventually([&] { return booksUp(*live, 1); }, kWait)) << live->err();
  std::this_thread::sleep_for(3s);
  const auto killedAt = std::chrono::system_clock::now();
  ASSERT_TRUE(live->signal(SIGKILL));
  auto st = live->waitExit(kWait);
  ASSERT_TRUE(st && !st->exited && st->signal == SIGKILL);

  auto records = readRecording(recDir);
  ASSERT_FALSE(records.empty());
  const std::int64_t killedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(killedAt.time_since_epoch()).count();
  std::int64_t lastNs = 0;
  for (const auto& r : records) lastNs = std::max(lastNs, r.recvNanos);
  // One second of flush period, and some room for a loaded machine.
  EXPECT_GT(lastNs, killedNs - 2'500'000'000) << "the last record is too old";
  EXPECT_LE(lastNs, killedNs);
  for (const std::string venue : {"coinbase", "binance_futures"}) {
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const record::Record& r) {
      return r.venue == venue && r.name == record::kSubscribed;
    })) << venue;
  }
}

// A file-size limit stands for a full disk: writes fail, the records are dropped and counted,
// and the envelopes keep coming.
TEST(RecordE2ETest, AFullDiskDropsRecordsAndTheServiceGoesOn) {
  auto sim = test::FeedSim::start(FEEDSIM_BIN);
  test::TempDir dir;
  const std::string recDir = dir.path() + "/rec";
  const std::string config =
      dir.write("config.yml", configFor(*sim, recDir, "metrics_listen: 127.0.0.1:0\n"));
  // 64 KiB per file at most (ulimit counts 512-byte blocks); standard output is a pipe, which
  // the limit does not touch.
  test::SpawnOptions opts;
  opts.args = {"-c", "ulimit -f 128 && exec \"$0\" -config \"$1\"", FEED_BIN, config};
  opts.env["NORVANE_API_KEY"] = std::nullopt;
  auto live = test::Process::spawn("/bin/sh", opts);
  auto line = live->waitForErrLine("feed: metrics and health on http://127.0.0.1:", kWait);
  ASSERT_TRUE(line) << live->err();
  const int port = std::atoi(line->c_str() + line->rfind(':') + 1);
  auto dropped = [&] {
    auto body = test::httpGetLoopback(port, "/metrics").body;
    static const std::regex re(R"re(feed_record_dropped_total\{reason="write_error"\} (\d+))re");
    std::smatch m;
    return std::regex_search(body, m, re) ? std::stoull(m[1].str()) : 0ull;
  };
  ASSERT_TRUE(eventually([&] { return dropped() > 0; }, 60s)) << live->err();
  const std::size_t before = live->out().size();
  ASSERT_TRUE(eventually([&] { return live->out().size() > before + 10000; }, kWait));
  EXPECT_TRUE(live->waitForErrLine("record: dropped ", 5s)) << live->err();
  ASSERT_TRUE(live->signal(SIGTERM));
  auto st = live->waitExit(kWait);
  ASSERT_TRUE(st && st->ok()) << (st ? st->text() : "still running") << "\n" << live->err();

  // What was written stays readable: every file ends on a whole frame.
  bool truncated = true;
  auto records = readRecording(recDir, &truncated);
  EXPECT_FALSE(records.empty());
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace feed
