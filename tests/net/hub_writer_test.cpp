// The hub writer in-process against the simulated hub of feedsim: connect headers, the
// acknowledgement and its connection id, handshake failures, refusals, control.error messages,
// frames on the wire, the backlog after a reconnection and the write deadline.
#include "writers/hub_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "feedsim_harness.h"
#include "util/log.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using test::HubConn;
using test::urlEncode;

constexpr const char* kApiKey = "sk-hub-7f3a9c1e5b";

// A test envelope numbered seq, and the exact frame the hub must receive for it.
EnvelopePtr envelope(int seq) {
  auto e = std::make_shared<Envelope>();
  e->id = "id" + std::to_string(seq);
  e->type = "ticker";
  e->version = "1.1";
  e->ts = 1700000000000000000 + seq;
  e->source = "svc";
  e->topic = "market.feed.BTC-USD.ticker";
  e->payload = R"({"symbol":"BTC-USD","seq":)" + std::to_string(seq) + "}";
  return e;
}
std::string frame(int seq) {
  return R"({"cmd":"pub","body":{"id":"id)" + std::to_string(seq) +
         R"(","type":"ticker","version":"1.1","ts":)" + std::to_string(1700000000000000000 + seq) +
         R"(,"source":"svc","topic":"market.feed.BTC-USD.ticker","payload":{"symbol":"BTC-USD","seq":)" +
         std::to_string(seq) + "}}}";
}
std::vector<std::string> frames(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(frame(i));
  return out;
}

class HubWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new test::FeedSim(FEEDSIM_BIN, {"--rate", "1"}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    log::setCaptureForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // Every test starts on a fresh hub mode and counts connections from here.
    sim_->hubMode("mode=ack");
    first_ = static_cast<int>(sim_->hubConns(false).size());
    cfg_.norvaneWsUrl = sim_->wsUrl("/hub");
    cfg_.norvaneApiKey = kApiKey;
    cfg_.name = "svc";
    cfg_.reconnectBaseMs = 50;
    cfg_.reconnectMaxMs = 200;
  }

  void TearDown() override {
    stop();
    log::setCaptureForTesting(nullptr);
    for (const auto& l : lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr(kApiKey)));
  }

  void start() {
    boost::asio::co_spawn(io_, runNorvaneWriter(root_, cfg_, queue_), [this](std::exception_ptr e) {
      done_ = true;
      if (e) std::rethrow_exception(e);
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { root_->cancel(); });  // the loop owns the cancellation tree
    EXPECT_TRUE(eventually([this] { return done_.load(); }, 3s)) << "writer did not return";
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int countLines(const std::string& needle) {
    int k = 0;
    for (const auto& l : lines()) k += l.find(needle) != std::string::npos;
    return k;
  }
  std::vector<std::string> linesWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool waitLine(const std::string& needle, int times = 1, std::chrono::milliseconds t = 10s) {
    return eventually([&] { return countLines(needle) >= times; }, t);
  }

  // Queues e as the aggregator would: on the loop's thread, which owns the queue.
  void push(EnvelopePtr e) {
    boost::asio::post(io_, [this, e = std::move(e)]() mutable { queue_.tryPush(std::move(e)); });
  }

  // The queue's length, read on the loop's thread: after every push posted before it.
  std::size_t queued() {
    std::promise<std::size_t> size;
    boost::asio::post(io_, [&] { size.set_value(queue_.size()); });
    return size.get_future().get();
  }

  // Connections since this test began.
  std::vector<HubConn> conns(bool withFrames = true) {
    auto all = sim_->hubConns(withFrames);
    return {all.begin() + first_, all.end()};
  }

  // Drops the hub's side of the current connection and feeds envelopes (numbered from seq on)
  // until the writer has noticed and the hub holds `want` connections.
  int reconnect(std::size_t want, int seq) {
    sim_->get("/control/hub/close");
    EXPECT_TRUE(eventually([&] {
      push(envelope(seq++));
      auto c = conns(false);
      return c.size() >= want && c.back().open;
    })) << "no connection "
        << want;
    return seq;
  }

  static test::FeedSim* sim_;
  Config cfg_;
  CancelPtr root_ = CancelContext::makeRoot();
  boost::asio::io_context io_;
  EnvelopeQueue queue_{io_.get_executor(), 2000};
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  int first_ = 0;
};

test::FeedSim* HubWriterTest::sim_ = nullptr;

TEST(ConnectHeadersTest, EachHeaderOnlyWithItsValue) {
  using H = HeaderList;
  struct Case {
    const char* key;
    const char* name;
    const char* cid;
    H want;
  } cases[] = {
      {"", "", "", {}},
      {"k1", "", "", {{"Authorization", "Bearer k1"}}},
      {"", "svc", "", {{"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}}},
      {"", "", "c9", {{"X-Service-Cid", "c9"}}},
      {"k1",
       "svc",
       "c9",
       {{"Authorization", "Bearer k1"},
        {"X-Service-Name", "svc"},
        {"X-Protocol-Version", "1.1"},
        {"X-Service-Cid", "c9"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectHeaders(c.key, c.name, c.cid), c.want)
        << c.key << "|" << c.name << "|" << c.cid;
  }
  EXPECT_TRUE(apiKeyHeader("").empty());
}

TEST_F(HubWriterTest, HeadersCarryTheAcknowledgedCidToTheNextConnection) {
  start();
  ASSERT_TRUE(waitLine("norvane: connected cid=cid-"));
  auto c = conns();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(c[0].header("X-Service-Name"), "svc");
  EXPECT_EQ(c[0].header("X-Protocol-Version"), "1.1");
  EXPECT_EQ(c[0].header("X-Service-Cid"), std::nullopt);
  EXPECT_THAT(lines(), ::testing::Contains("norvane: connected cid=" + c[0].cid));

  reconnect(2, 1);
  ASSERT_TRUE(waitLine("norvane: connected cid=", 2));
  c = conns();
  EXPECT_EQ(c[1].header("X-Service-Cid"), c[0].cid);
  EXPECT_EQ(c[1].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_THAT(lines(), ::testing::Contains("norvane: connected cid=" + c[1].cid));
  // The hub's side closed first: the reader noticed and logged it for reconnecting.
  EXPECT_TRUE(waitLine("norvane: read: "));
}

TEST_F(HubWriterTest, NoKeyAndNoNameSendNoIdentityHeaders) {
  cfg_.norvaneApiKey.clear();
  cfg_.name.clear();
  start();
  ASSERT_TRUE(waitLine("norvane: connected cid="));
  auto c = conns();
  ASSERT_EQ(c.size(), 1u);
  for (const char* h : {"Authorization", "X-Service-Name", "X-Protocol-Version", "X-Service-Cid"})
    EXPECT_EQ(c[0].header(h), std::nullopt) << h;
}

TEST_F(HubWriterTest, AckWithoutAckMemberKeepsCidAndEmptyReasonClearsIt) {
  sim_->hubMode("mode=ack&cid=abc");
  start();
  ASSERT_TRUE(waitLine("norvane: connected cid=abc"));

  sim_->hubMode("mode=ack_bare");
  int seq = reconnect(2, 1);
  ASSERT_TRUE(waitLine("norvane: connected cid=abc", 2));

  sim_->hubMode("mode=ack&cid=");  // an ack whose reason is empty
  seq = reconnect(3, seq);
  ASSERT_TRUE(waitLine("norvane: connected cid=", 3));
  EXPECT_EQ(linesWith("norvane: connected cid="),
            (std::vector<std::string>{"norvane: connected cid=abc", "norvane: connected cid=abc",
                                      "norvane: connected cid="}));

  reconnect(4, seq);
  auto c = conns();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1].header("X-Service-Cid"), "abc");
  EXPECT_EQ(c[2].header("X-Service-Cid"), "abc");  // kept across the ack without "ack"
  EXPECT_EQ(c[3].header("X-Service-Cid"), std::nullopt);
}

// Members of the acknowledgement that nobody reads may hold anything JSON allows, numbers
// beyond 64 bits and beyond double included: the handshake still succeeds.
TEST_F(HubWriterTest, OddMembersOfTheAcknowledgementAreNotRead) {
  push(envelope(1));
  sim_->hubMode("mode=ack_odd&cid=odd");
  start();
  ASSERT_TRUE(waitLine("norvane: connected cid=odd"));
  EXPECT_TRUE(eventually([&] {
    auto c = conns(false);
    return !c.empty() && c[0].frameCount >= 1;
  }));
  EXPECT_EQ(countLines("norvane: expected control.ack"), 0);
}

// A first message that is not a usable acknowledgement fails the attempt, takes nothing from
// the queue, and the loop reconnects.
TEST_F(HubWriterTest, BadFirstMessageFailsTheAttempt) {
  struct Case {
    const char* mode;
    const char* line;
  } cases[] = {
      {"mode=error_first",
       R"(norvane: expected control.ack, got type="control.error" — reconnecting in )"},
      {"mode=garbage", R"(norvane: expected control.ack, got type="" — reconnecting in )"},
      {"mode=ack_wrongtype",
       R"(norvane: expected control.ack, got type="control.ack" — reconnecting in )"},
      {"mode=close", "norvane: waiting for control.ack: "},
  };
  push(envelope(1));
  sim_->hubMode(cases[0].mode);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sim_->hubMode(c.mode);
    EXPECT_TRUE(waitLine(c.line));
  }
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(countLines("norvane: connected"), 0);
}

TEST_F(HubWriterTest, SilentHubTimesOutAfterFiveSeconds) {
  sim_->hubMode("mode=silent");
  auto t0 = Clock::now();
  start();
  ASSERT_TRUE(waitLine("norvane: waiting for control.ack: ", 1, 15s));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_THAT(lines(),
              ::testing::Contains(::testing::MatchesRegex(
                  "norvane: waiting for control.ack: i/o timeout — reconnecting in [0-9]+ms")));
}

TEST_F(HubWriterTest, RefusedUpgradeLogsRejectedOnlyFor409And400) {
  cfg_.name = "svc \"blue\"";
  for (int i = 1; i <= 3; ++i) push(envelope(i));
  sim_->hubMode("mode=refuse&status=409&count=1");
  start();
  ASSERT_TRUE(waitLine("norvane: connected"));
  // The backlog must be written before the hub drops this connection for the next refusal.
  ASSERT_TRUE(eventually([&] {
    auto c = conns(false);
    return c.size() >= 2 && c[1].frameCount >= 3;
  }));
  sim_->hubMode("mode=refuse&status=400&count=1");
  int seq = reconnect(3, 4);
  sim_->hubMode("mode=refuse&status=503&count=1");
  reconnect(5, seq);

  auto l = lines();
  auto rejected = [](int status) {
    return "norvane: REJECTED (" + std::to_string(status) +
           R"(): dial refused for service "svc \"blue\"" — check for a duplicate process or a )"
           "misconfigured name; will keep retrying";
  };
  std::vector<std::string> dialLines;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i].rfind("norvane: dial: ", 0) == 0) dialLines.push_back(l[i]);
    if (l[i].rfind("norvane: REJECTED", 0) == 0) {
      ASSERT_LT(i + 1, l.size());
      EXPECT_THAT(l[i + 1],
                  ::testing::MatchesRegex("norvane: dial: .* — reconnecting in [0-9]+ms"));
    }
  }
  EXPECT_EQ(std::count(l.begin(), l.end(), rejected(409)), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), rejected(400)), 1);
  EXPECT_EQ(countLines("norvane: REJECTED"), 2);  // none for 503
  ASSERT_EQ(dialLines.size(), 3u);
  EXPECT_THAT(dialLines[0], HasSubstr("409"));
  EXPECT_THAT(dialLines[2], HasSubstr("503"));

  // Nothing was taken while the hub refused: the first connection got the backlog in order.
  auto c = conns();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].status, 409);
  ASSERT_GE(c[1].frames.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(c[1].frames.begin(), c[1].frames.begin() + 3), frames(1, 3));
}

TEST_F(HubWriterTest, ControlErrorAfterTheAckIsLoggedAndChangesNothing) {
  sim_->hubMode(R"(mode=error_later&after=2&payload=)" +
                urlEncode(R"({"code":"E1","message":"slow down"})"));
  start();
  for (int i = 1; i <= 2; ++i) push(envelope(i));
  ASSERT_TRUE(waitLine(R"(norvane: control.error: {"code":"E1","message":"slow down"})"));

  for (const char* text :
       {R"({"type":"control.error","payload":"plain text"})", R"({"type":"control.error"})",
        R"({"type":"control.ack","ack":{"for_id":"x","status":"ok","reason":"new"}})",
        R"({"type":"Control.Error","payload":1})", "garbage",
        R"({"TYPE":"control.error","Payload":["last"]})"}) {
    sim_->get("/control/hub/send?text=" + urlEncode(text));
  }
  push(envelope(3));
  ASSERT_TRUE(waitLine(R"(norvane: control.error: ["last"])"));
  ASSERT_TRUE(eventually([&] { return conns().at(0).frames.size() == 3; }));
  // A type of another case is not control.error; member names match without regard to case.
  EXPECT_EQ(linesWith("norvane: control.error"),
            (std::vector<std::string>{
                R"(norvane: control.error: {"code":"E1","message":"slow down"})",
                R"(norvane: control.error: "plain text")",
                "norvane: control.error: ", R"(norvane: control.error: ["last"])"}));
  EXPECT_EQ(countLines("norvane: connected"), 1);  // a later ack changes nothing
  auto c = conns();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].open);
  EXPECT_EQ(c[0].frames, frames(1, 3));
}

TEST_F(HubWriterTest, BacklogAfterADroppedConnectionArrivesInQueueOrder) {
  sim_->hubMode("mode=close&after=1&count=1");
  start();
  ASSERT_TRUE(waitLine("norvane: connected"));
  push(envelope(1));
  ASSERT_TRUE(eventually([&] { return !conns().at(0).open; }));
  for (int i = 2; i <= 40; ++i) push(envelope(i));
  ASSERT_TRUE(eventually([&] {
    auto c = conns();
    return c.size() == 2 && !c[1].frames.empty() && c[1].frames.back() == frame(40);
  }));
  auto c = conns();
  EXPECT_EQ(c[0].frames, frames(1, 1));
  // The reader notices the close at once, so nothing is taken into the dead connection unless
  // envelope 2 was pushed before the close reached the writer's side; everything after it
  // arrives, in order.
  int firstSeq = 41 - static_cast<int>(c[1].frames.size());
  EXPECT_GE(firstSeq, 2);
  EXPECT_LE(firstSeq, 3);
  EXPECT_EQ(c[1].frames, frames(firstSeq, 40));
  EXPECT_TRUE(waitLine("norvane: read: "));
}

// A trade's time from its read is counted once its write is done; an envelope without a read
// time is not counted.
TEST_F(HubWriterTest, ReadToWriteTimeIsCountedAfterTheWrite) {
  start();
  ASSERT_TRUE(waitLine("norvane: connected"));
  LatencyHistogram h;
  auto timed = std::make_shared<Envelope>(*envelope(1));
  timed->readAt = monoNow() - 2ms;
  timed->readToWrite = &h;
  auto untimed = std::make_shared<Envelope>(*envelope(2));
  untimed->readToWrite = &h;
  push(timed);
  push(untimed);
  ASSERT_TRUE(eventually([&] {
    auto c = conns();
    return !c.empty() && c.back().frames.size() == 2;
  }));
  EXPECT_TRUE(eventually([&] { return h.count() == 1; }));
  EXPECT_GE(h.sumNs(), 2'000'000u);
}

TEST_F(HubWriterTest, HubThatStopsReadingFailsTheWriteAfterFiveSeconds) {
  sim_->hubMode("mode=stall&count=1");
  start();
  ASSERT_TRUE(waitLine("norvane: connected"));
  // Big envelopes fill the socket buffers, after which a write waits for the hub.
  auto t0 = Clock::now();
  std::string big(256 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    auto e = std::make_shared<Envelope>(*envelope(i));
    e->payload = "\"" + big + "\"";
    push(e);
  }
  ASSERT_TRUE(waitLine("norvane: write: i/o timeout — reconnecting in ", 1, 20s));
  EXPECT_GE(Clock::now() - t0, 4900ms);
  // The next connection takes what was still queued.
  ASSERT_TRUE(eventually([&] {
    auto c = conns(false);
    return c.size() == 2 && c[1].frameCount > 0;
  }));
}

TEST_F(HubWriterTest, CancellationEndsTheWriterWithQueuedEnvelopesUnwritten) {
  sim_->hubMode("mode=stall&count=1");
  start();
  ASSERT_TRUE(waitLine("norvane: connected"));
  std::string big(256 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    auto e = std::make_shared<Envelope>(*envelope(i));
    e->payload = "\"" + big + "\"";
    push(e);
  }
  ASSERT_TRUE(eventually([&] { return queued() < 100; }));
  auto t0 = Clock::now();
  stop();  // a write is pending against a hub that does not read
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_GT(queue_.size(), 0u);  // the loop's thread has been joined
  EXPECT_EQ(countLines("reconnecting"), 0);
}

}  // namespace
}  // namespace feed
