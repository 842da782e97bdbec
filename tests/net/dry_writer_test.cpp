// Dry-run printing: the indented layout of each envelope kind, one value per envelope, the
// error lines and the sticky write error, and stopping on cancellation.
#include "writers/dry_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "publish/mapper.h"
#include "util/writer_thread.h"
#include "writers/envelope_queue.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// A pipe whose read end never blocks, so a test reads exactly what has been written.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0], w = fds[1];
    ::fcntl(r, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Runs the writer until it has taken every queued envelope, then cancels it; the envelope it
// took last is still printed on the way out. Returns false if the writer did not return after
// the cancellation.
bool runToIdle(boost::asio::io_context& io, EnvelopeQueue& queue, int out,
               bool cancelFirst = false) {
  io.restart();
  auto ctx = CancelContext::makeRoot();
  if (cancelFirst) ctx->cancel();
  bool done = false;
  boost::asio::co_spawn(io, runDryWriter(*ctx, queue, out),
                        [&](std::exception_ptr e, Status) { done = !e; });
  for (int i = 0; i < 2000 && !done && queue.size() > 0; ++i) io.run_for(5ms);
  ctx->cancel();
  io.run();
  return done;
}

std::string printed(const std::vector<EnvelopePtr>& envs,
                    std::vector<std::string>* errors = nullptr) {
  boost::asio::io_context io;
  EnvelopeQueue queue(io.get_executor(), 16);
  for (const auto& e : envs) EXPECT_TRUE(queue.tryPush(e));
  Pipe out;
  LogCapture log;
  EXPECT_TRUE(runToIdle(io, queue, out.w));
  if (errors) *errors = log.lines;
  return out.drain();
}

Config config(bool durable = false) {
  Config c;
  c.name = "feed";
  c.tradeDurable = durable;
  c.tradeTtl = 86400;
  return c;
}

TEST(DryWriterTest, TickerPrintsSeventeenLines) {
  EnvelopePtr e = tickerEnv(config(), "BTC-USD", 65000.5, 65000, 65001, 0.25, "buy", 1234.5);
  ASSERT_TRUE(e);
  std::vector<std::string> errors;
  EXPECT_EQ(printed({e}, &errors),
            "{\n"
            "  \"id\": \"" +
                e->id +
                "\",\n"
                "  \"type\": \"ticker\",\n"
                "  \"version\": \"1.1\",\n"
                "  \"ts\": " +
                std::to_string(e->ts) +
                ",\n"
                "  \"source\": \"feed\",\n"
                "  \"topic\": \"market.feed.BTC-USD.ticker\",\n"
                "  \"payload\": {\n"
                "    \"symbol\": \"BTC-USD\",\n"
                "    \"price\": 65000.5,\n"
                "    \"best_bid\": 65000,\n"
                "    \"best_ask\": 65001,\n"
                "    \"last_size\": 0.25,\n"
                "    \"side\": \"buy\",\n"
                "    \"volume_24h\": 1234.5\n"
                "  }\n"
                "}\n");
  EXPECT_TRUE(errors.empty());
}

TEST(DryWriterTest, DurableTradeAndSnapshotBackToBack) {
  Trade t{"coinbase", "ETH-USD", 3000.25, 0.00000012, "987", "sell", 1700000000000000001};
  EnvelopePtr trade = tradeEnv(config(true), t);
  BookView v;
  v.bids = {{100, 1}, {99, 2}};
  v.asks = {{101, 3}};
  EnvelopePtr snap = snapshotEnv(config(), "ETH-USD", v);
  ASSERT_TRUE(trade && snap);

  const std::string tradeText =
      "{\n"
      "  \"id\": \"" +
      trade->id +
      "\",\n"
      "  \"type\": \"trade\",\n"
      "  \"version\": \"1.1\",\n"
      "  \"ts\": 1700000000000000001,\n"
      "  \"source\": \"feed\",\n"
      "  \"topic\": \"market.feed.ETH-USD.trade\",\n"
      "  \"durable\": true,\n"
      "  \"ttl\": 86400,\n"
      "  \"payload\": {\n"
      "    \"symbol\": \"ETH-USD\",\n"
      "    \"price\": 3000.25,\n"
      "    \"size\": 1.2e-7,\n"
      "    \"trade_id\": \"coinbase:987\"\n"
      "  }\n"
      "}\n";
  const std::string snapText =
      "{\n"
      "  \"id\": \"" +
      snap->id +
      "\",\n"
      "  \"type\": \"snapshot\",\n"
      "  \"version\": \"1.1\",\n"
      "  \"ts\": " +
      std::to_string(snap->ts) +
      ",\n"
      "  \"source\": \"feed\",\n"
      "  \"topic\": \"market.feed.ETH-USD.snapshot\",\n"
      "  \"payload\": {\n"
      "    \"symbol\": \"ETH-USD\",\n"
      "    \"book\": [\n"
      "      {\n"
      "        \"price\": 100,\n"
      "        \"size\": 1,\n"
      "        \"side\": \"bid\"\n"
      "      },\n"
      "      {\n"
      "        \"price\": 99,\n"
      "        \"size\": 2,\n"
      "        \"side\": \"bid\"\n"
      "      },\n"
      "      {\n"
      "        \"price\": 101,\n"
      "        \"size\": 3,\n"
      "        \"side\": \"ask\"\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(printed({trade, snap, trade}), tradeText + snapText + tradeText);
}

TEST(DryWriterTest, EncodeErrorIsReportedAndPrintingGoesOn) {
  auto bad = std::make_shared<Envelope>();
  bad->type = "ticker";
  bad->payload = R"({"a":[1})";  // not JSON: cannot be laid out
  EnvelopePtr good = tickerEnv(config(), "BTC-USD", 1, 1, 1, 0, "", 0);
  std::vector<std::string> errors;
  const std::string out = printed({bad, good}, &errors);
  EXPECT_EQ(errors,
            std::vector<std::string>{"feed: dry_run encode error: json: unbalanced brackets"});
  EXPECT_EQ(out.rfind("{\n  \"id\": \"" + good->id, 0), 0u) << out;  // only the good one
}

TEST(DryWriterTest, FailedWriteIsKeptForLaterEnvelopes) {
  std::signal(SIGPIPE, SIG_IGN);
  EnvelopePtr e = tickerEnv(config(), "BTC-USD", 1, 1, 1, 0, "", 0);
  Pipe out;
  ::close(out.r);  // nobody reads: the first write fails with EPIPE
  out.r = -1;
  LogCapture log;
  DryPrinter printer;
  printer.written(writeAll(out.w, printer.text(*e)));

  // The descriptor works again, yet the printer keeps its error and gives nothing more to write.
  Pipe fresh;
  ASSERT_GE(::dup2(fresh.w, out.w), 0);
  EXPECT_EQ(printer.text(*e), "");
  EXPECT_EQ(printer.text(*e), "");

  const std::string line =
      "feed: dry_run encode error: write fd " + std::to_string(out.w) + ": broken pipe";
  EXPECT_EQ(log.lines, std::vector<std::string>(3, line));
  EXPECT_EQ(fresh.drain(), "");
}

// Standard output is the product: once its reader has gone, the writer reports it once and ends
// with the error, as a pipeline stage stops, instead of reporting it for every envelope.
TEST(DryWriterTest, AReaderThatWentAwayEndsTheWriter) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe out;
  ::close(out.r);
  out.r = -1;
  boost::asio::io_context io;
  EnvelopeQueue queue(io.get_executor(), 2 * kDryBatchEnvelopes);
  for (std::size_t i = 0; i < kDryBatchEnvelopes + 2; ++i)
    ASSERT_TRUE(queue.tryPush(tickerEnv(config(), "BTC-USD", 1, 1, 1, 0, "", 0)));
  auto ctx = CancelContext::makeRoot();
  LogCapture log;
  std::optional<Status> outcome;
  boost::asio::co_spawn(io, runDryWriter(*ctx, queue, out.w),
                        [&](std::exception_ptr, Status st) { outcome = std::move(st); });
  for (int i = 0; i < 2000 && !outcome; ++i) io.run_for(5ms);
  ASSERT_TRUE(outcome.has_value()) << "the writer did not end";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::peerGone);
  EXPECT_EQ(log.lines, std::vector<std::string>{"feed: dry_run encode error: write fd " +
                                                std::to_string(out.w) + ": broken pipe"});
  EXPECT_EQ(queue.size(), 2u);  // nothing was taken after the batch whose write failed
}

TEST(DryWriterTest, CancellationEndsTheWriter) {
  EnvelopePtr e = tickerEnv(config(), "BTC-USD", 1, 1, 1, 0, "", 0);
  Pipe out;
  // Cancelled before it starts: returns, and the queued envelopes stay unprinted.
  boost::asio::io_context io;
  EnvelopeQueue early(io.get_executor(), 16);
  ASSERT_TRUE(early.tryPush(e));
  ASSERT_TRUE(early.tryPush(e));
  EXPECT_TRUE(runToIdle(io, early, out.w, /*cancelFirst=*/true));
  EXPECT_EQ(out.drain(), "");
  EXPECT_EQ(early.size(), 2u);

  // Cancelled while waiting for more: returns after printing what there was.
  EnvelopeQueue queue(io.get_executor(), 16);
  ASSERT_TRUE(queue.tryPush(e));
  ASSERT_TRUE(queue.tryPush(e));
  EXPECT_TRUE(runToIdle(io, queue, out.w));
  const std::string text = out.drain();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * 17);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DryWriterTest, UnreadOutputHoldsUpNeitherTheLoopNorTheStop) {
  std::signal(SIGPIPE, SIG_IGN);  // the stuck write ends with EPIPE when the pipe goes
  Pipe out;                       // out.r is never read
  LogCapture log;
  ASSERT_GT(::fcntl(out.w, F_SETPIPE_SZ, 4096), 0);
  boost::asio::io_context io;
  EnvelopeQueue queue(io.get_executor(), 2 * kDryBatchEnvelopes);
  while (queue.tryPush(tickerEnv(config(), "BTC-USD", 1, 1, 1, 0, "", 0))) {
  }
  auto ctx = CancelContext::makeRoot();
  bool done = false;
  boost::asio::co_spawn(io, runDryWriter(*ctx, queue, out.w),
                        [&](std::exception_ptr e, Status) { done = !e; });
  // Another task on the same loop, standing for the venues and the signal task.
  int ticks = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        for (; ticks < 10; ++ticks) {
          t.expires_after(20ms);
          co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
      },
      boost::asio::detached);
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (ticks < 10 && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_EQ(ticks, 10);
  EXPECT_FALSE(done);
  // The writer stopped taking envelopes once the pipe was full: beyond the batch it holds, the
  // rest wait (or are dropped).
  EXPECT_EQ(queue.size(), kDryBatchEnvelopes);

  auto stopAt = std::chrono::steady_clock::now();
  ctx->cancel();
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);  // about 0.5 s; the machine is shared
  EXPECT_TRUE(log.lines.empty());
  // The writer's thread may still be in write(2) on out.w, as it would be when the service
  // exits: the descriptor is left to it (closing the read end ends that write with EPIPE), so
  // no close races with the write.
  out.w = -1;
}

}  // namespace
}  // namespace feed
