// The paced scenario: a fixed total rate of book frames and trades over both venues, the service
// publishing to the tool's hub. It measures the service's cost per frame and how long a trade
// takes from the venue's write to the hub's read, matched by trade id on one monotonic clock.
// The floor client (floor_client.h) runs the same schedule first, measured the same way, and the
// service's figures are also given as ratios to the floor's.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>

#include "floor_client.h"
#include "load_server.h"
#include "metrics_scrape.h"
#include "scenario.h"

namespace feedload {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
// Drives a client process at a fixed rate and turns what comes back into figures. pacedRun fills a
// PacedState, starts the server and the child, waits until they are connected, then calls emit for
// the frames due at each tick. emit stamps a trade's id as it is sent; the hub handler or
// readDryRun passes what arrives to delivered, which takes the stamp out and records the latency.
// These share PacedState without locks, so they must stay on one thread. runPaced runs the floor
// client first, unless told not to, then the service, and adds the ratios.
constexpr auto kTick = std::chrono::microseconds(100);
constexpr std::size_t kMaxBacklog = 64u << 20;  // queued bytes that mean the service fell behind

// For measuring intervals, since this clock does not jump; wallNanos() is for the times written
// into messages.
std::int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Held by unique_ptr in PacedState, so its address stays put for the raw pointers in the two
// lookup maps.
struct PacedSymbol {
  SymbolNames names;
  SynthBook binance;
  SynthBook coinbase;
  // Last update id used by a diff. emit() moves it on and the REST snapshot is numbered from it,
  // so the two join without a gap.
  std::int64_t lastU = 1000;
  bool published = false;
};

struct PacedState {
  std::vector<std::unique_ptr<PacedSymbol>> syms;
  std::map<std::string, PacedSymbol*, std::less<>> byNative, byCanonical;
  bool useBinance = true, useCoinbase = true;
  bool floor = false;  // the floor client reads the venues: no snapshot, nothing published
  VenueSocketPtr depth, market, coinbase;
  int restServed = 0;
  // Filled by emit(), emptied by delivered(); a trade that does not come back keeps its entry.
  std::unordered_map<std::string, std::int64_t> tradeSentAt;  // trade_id -> monotonic ns
  bool measuring = false;
  std::vector<std::int64_t> latencyNs;
  std::map<std::string, std::uint64_t, std::less<>> envelopes;
  std::uint64_t tradesSent = 0;
  std::int64_t nextAggId = 1, nextMatchId = 1;
  std::mt19937_64 rng;

  // Requests are counted, not distinct symbols, so this expects one snapshot request per symbol. A
  // floor run does not wait for them.
  bool connected() const {
    const bool snapshotsServed = floor || restServed >= static_cast<int>(syms.size());
    return (!useBinance || (depth && market && snapshotsServed)) && (!useCoinbase || coinbase);
  }
  bool allPublished() const {
    if (floor) return true;
    for (auto& s : syms)
      if (!s->published) return false;
    return true;
  }
  std::size_t backlog() const {
    std::size_t n = 0;
    for (const auto& s : {depth, market, coinbase})
      if (s) n = std::max(n, s->backlog());
    return n;
  }
};

// An envelope as the tool's hub (or a dry run's reader) got it at now.
void delivered(PacedState& st, std::string_view type, std::string_view symbol,
               std::string_view tradeId, std::int64_t now) {
  if (st.measuring) ++st.envelopes[std::string(type)];
  if (type == "trade") {
    auto it = st.tradeSentAt.find(std::string(tradeId));
    if (it == st.tradeSentAt.end()) return;
    // A trade sent just before the window but received inside it is measured as well, so matched
    // trades need not equal those sent.
    if (st.measuring) st.latencyNs.push_back(now - it->second);
    // With the stamp gone, a second delivery of the same id adds no latency.
    st.tradeSentAt.erase(it);
  } else if (type == "snapshot") {
    auto s = st.byCanonical.find(symbol);
    if (s != st.byCanonical.end()) s->second->published = true;
  }
}

ServerHandlers pacedHandlers(std::shared_ptr<PacedState> st) {
  ServerHandlers h;
  h.http = [st](const std::string& path,
                const std::map<std::string, std::string>& q) -> std::optional<std::string> {
    if (path != "/binance/fapi/v1/depth") return std::nullopt;
    auto it = q.find("symbol");
    if (it == q.end()) return std::nullopt;
    auto s = st->byNative.find(it->second);
    if (s == st->byNative.end()) return std::nullopt;
    ++st->restServed;
    // The book as it stands; the next diff starts at lastU + 1, which the snapshot names.
    return binanceDepthBody(s->second->binance, s->second->lastU + 1, wallNanos() / 1'000'000);
  };
  h.venue = [st](const VenueSocketPtr& sock, const std::string&) {
    // The path tells the sockets apart: one carries the diffs, another the trades and tickers. A
    // reconnect takes the place of the earlier socket.
    const std::string& t = sock->target();
    if (t.rfind("/binance/public/", 0) == 0) st->depth = sock;
    if (t.rfind("/binance/market/", 0) == 0) st->market = sock;
    if (t.rfind("/coinbase", 0) == 0) {
      // The snapshots are queued before the socket is stored, and emit() writes only through the
      // stored one, so no update can precede them. Nothing awaits here, so the books cannot change
      // half way.
      std::string framed;
      for (auto& s : st->syms) appendWsFrame(framed, coinbaseSnapshot(s->names, s->coinbase));
      sock->send(framed);
      st->coinbase = sock;
    }
  };
  h.hubMessage = [st](std::string_view frame) {
    // Read before parsing, so the tool's own work on the frame stays out of the latency.
    std::int64_t now = monoNanos();
    if (st->floor) {  // the venue's trade message itself, handed back
      std::string id = floorTradeId(frame);
      if (!id.empty()) delivered(*st, "trade", {}, id, now);
      return;
    }
    delivered(*st, envelopeType(frame), envelopeSymbol(frame), envelopeTradeId(frame), now);
  };
  return h;
}

// A dry run's standard output, indented JSON read line by line: the topic names the type and
// the symbol, and a trade's id has a line of its own.
asio::awaitable<void> readDryRun(std::shared_ptr<PacedState> st, int fd) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
  std::string buf(64u << 10, '\0'), pending;
  // Both outlive a read, because a topic and its trade id may arrive in different chunks.
  std::string type, symbol;
  for (;;) {
    auto [ec, n] =
        co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::int64_t now = monoNanos();
    pending.append(buf.data(), n);
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      constexpr std::string_view kTopic = R"("topic": "market.feed.)", kId = R"("trade_id": ")";
      if (auto at = line.find(kTopic); at != std::string_view::npos) {
        std::string_view topic = line.substr(at + kTopic.size());
        topic = topic.substr(0, topic.find('"'));
        // For market.feed.A.B.trade the last dot splits symbol A.B from type trade.
        const auto dot = topic.rfind('.');
        if (dot == std::string_view::npos) continue;
        symbol = topic.substr(0, dot);
        type = topic.substr(dot + 1);
        // A trade waits for its id line, so the topic has to be printed before the id.
        if (type != "trade") delivered(*st, type, symbol, {}, now);
      } else if (auto id = line.find(kId); id != std::string_view::npos && type == "trade") {
        std::string_view tradeId = line.substr(id + kId.size());
        delivered(*st, type, symbol, tradeId.substr(0, tradeId.find('"')), now);
      }
    }
    // Keeps an unfinished last line for the next chunk to complete.
    pending.erase(0, start);
  }
}

// One frame for the venue and symbol in turn: a trade at the top of the book, or a book frame.
void emit(PacedState& st, const Options& opt, bool onBinance, PacedSymbol& s, std::string& text,
          std::string& framed) {
  // A share of 0.05 takes draws below 50000 of a million, about one frame in twenty; 0 gives no
  // trades and 1 nothing else.
  bool trade = static_cast<double>(st.rng() % 1'000'000) < opt.tradeShare * 1e6;
  text.clear();
  framed.clear();
  if (onBinance) {
    if (trade) {
      std::int64_t id = st.nextAggId++;
      bool buyerMaker = (st.rng() & 1) != 0;
      appendBinanceTrade(text, s.names, id, buyerMaker ? s.binance.bestBid() : s.binance.bestAsk(),
                         1 + static_cast<std::int64_t>(st.rng() % 5000), buyerMaker,
                         wallNanos() / 1'000'000);
      appendWsFrame(framed, text);
      // Stamped after encoding and before queuing: the tool's encoding is not counted, time spent
      // in its send queue is. The venue prefix must match the trade id in the envelope, and keeps
      // the two venues' counters apart.
      st.tradeSentAt["binance_futures:" + std::to_string(id)] = monoNanos();
      st.market->send(framed);
    } else {
      auto changes = s.binance.step(opt.changes);
      // Each change uses one id: from lastU 1000, ten changes make a diff of 1001 to 1010 with
      // 1000 as its predecessor, and lastU becomes 1010.
      std::int64_t final = s.lastU + static_cast<std::int64_t>(changes.size());
      appendBinanceDiff(text, s.names, s.lastU + 1, final, s.lastU, changes,
                        wallNanos() / 1'000'000);
      s.lastU = final;
      appendWsFrame(framed, text);
      st.depth->send(framed);
    }
  } else {
    std::string time = coinbaseTime(wallNanos());
    if (trade) {
      std::int64_t id = st.nextMatchId++;
      bool makerBuys = (st.rng() & 1) != 0;
      appendCoinbaseMatch(text, s.names, id,
                          makerBuys ? s.coinbase.bestBid() : s.coinbase.bestAsk(),
                          1 + static_cast<std::int64_t>(st.rng() % 5000), makerBuys, time);
      appendWsFrame(framed, text);
      st.tradeSentAt["coinbase:" + std::to_string(id)] = monoNanos();
    } else {
      appendCoinbaseUpdate(text, s.names, s.coinbase.step(opt.changes), time);
      appendWsFrame(framed, text);
    }
    st.coinbase->send(framed);
  }
  if (trade && st.measuring) ++st.tradesSent;
}

// Nearest rank on a list the caller has sorted, with p above 0: for five values and p 0.5,
// ceil(2.5) - 1 = 2, the third value.
double percentile(std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return static_cast<double>(sorted[std::min(idx, sorted.size() - 1)]);
}

}  // namespace

// One client on the schedule: the service, or the floor client.
asio::awaitable<Result> pacedRun(asio::io_context& io, const Options& opt, bool floor) {
  Result r;
  auto st = std::make_shared<PacedState>();
  st->floor = floor;
  st->useBinance = opt.venues != "coinbase";
  st->useCoinbase = opt.venues != "binance";
  // The floor and service runs start from the same seed and draw in the same order, so trades fall
  // on the same frames in both.
  st->rng.seed(opt.seed);
  for (int i = 1; i <= opt.symbols; ++i) {
    // Seed 1 gives symbol 3 the book seeds 1003 and 2003, one for each venue.
    auto s = std::make_unique<PacedSymbol>(PacedSymbol{symbolNames(i),
                                                       SynthBook(opt.seed * 1000 + i, 1000),
                                                       SynthBook(opt.seed * 2000 + i, 1000)});
    st->byNative[s->names.binance] = s.get();
    st->byCanonical[s->names.canonical] = s.get();
    st->syms.push_back(std::move(s));
  }

  LoadServer server(io, pacedHandlers(st));
  std::uint16_t port = server.listen();
  const std::uint16_t metricsPort = floor ? 0 : freeLoopbackPort();
  ChildOptions co{opt.feed,
                  feedConfig(opt, port, st->useBinance, st->useCoinbase, metricsPort),
                  opt.pin ? 0 : -1,
                  {}};
  if (floor)
    co.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--floor-client",
               std::to_string(port), opt.venues};
  co.stdoutPipe = !floor && opt.dryRun;
  FeedChild feed(co);
  // The reader shares st, so the state stays valid for as long as it is waiting.
  if (co.stdoutPipe) asio::co_spawn(io, readDryRun(st, feed.stdoutFd()), asio::detached);
  std::optional<TradeHistogram> inside;  // the service's histogram as the window opened

  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!st->connected()) {
    if (!feed.running() || Clock::now() > deadline) {
      r.failure = "the service did not connect within 30 s; its log:\n" + feed.stderrTail(2000);
      co_return r;
    }
    // The pause lets the server's coroutines run; without it no connection could be accepted on
    // this thread.
    co_await sleepMs(5);
  }

  // The generator: every tick writes the frames that are due by now, venues and symbols taking
  // turns, so the rate holds however the ticks fall.
  std::vector<bool> venueOrder;
  if (st->useBinance) venueOrder.push_back(true);
  if (st->useCoinbase) venueOrder.push_back(false);
  std::size_t slots = venueOrder.size() * st->syms.size();
  std::string text, framed;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto start = Clock::now();
  auto next = start;
  std::uint64_t sent = 0, sentAtOpen = 0;
  auto windowOpens = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.warmup));
  auto windowCloses = windowOpens + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(opt.seconds));
  bool open = false;
  ProcSample before;
  std::unique_ptr<Watcher> syscalls;
  std::uint64_t rssMaxKb = 0, rssOpenKb = 0;
  auto nextRssSample = windowOpens;
  std::int64_t publishedWait = 0;
  auto nextTicker = start;  // keeps the market connection alive when trades are off

  for (;;) {
    auto now = Clock::now();
    // Begins up to a second before the planned opening, which leaves it time to attach.
    if (!open && now + std::chrono::seconds(1) >= windowOpens && !syscalls)
      syscalls = syscallWatcher(opt, feed.pid(), "/tmp/feedload-syscalls." + std::to_string(port));
    if (!open && now >= windowOpens) {
      if (!st->allPublished()) {  // a book not ready yet: wait for it, up to 30 s more
        // Counted in ticks: 300000 of 100 us are about 30 s. Frames keep flowing in the meantime.
        if (++publishedWait > 300'000) {
          r.failure = "not every book was published before the window";
          co_return r;
        }
      } else {
        // The request blocks this thread and costs the service some CPU, so it comes before the
        // first process sample. At the end the order is reversed.
        if (metricsPort != 0)
          if (auto text = httpGet(metricsPort, "/metrics")) inside = tradeHistogram(*text);
        open = true;
        st->measuring = true;
        sentAtOpen = sent;
        before = feed.sample();
        rssOpenKb = before.rssKb;
        // A late opening moves the close too, so the length holds: planned from 3 s to 23 s and
        // opened at 5 s, it closes at 25 s. This needs the old windowOpens, hence the order of
        // these two lines.
        windowCloses = now + (windowCloses - windowOpens);
        windowOpens = now;
      }
    }
    if (open && now >= nextRssSample) {
      rssMaxKb = std::max(rssMaxKb, feed.sample().rssKb);
      nextRssSample += std::chrono::seconds(1);
    }
    if (open && now >= windowCloses) break;
    if (!feed.running()) {
      r.failure = "the service exited; its log:\n" + feed.stderrTail(2000);
      co_return r;
    }
    // Stops the run before the queue can use up the tool's memory.
    if (st->backlog() > kMaxBacklog) {
      r.failure = "the service fell behind: " + std::to_string(st->backlog() >> 20) +
                  " MiB queued for one connection";
      co_return r;
    }
    // Not counted in sent, so these frames stay out of the rate and the cost per frame.
    if (st->market && now >= nextTicker) {
      text.clear();
      framed.clear();
      appendBinanceTicker(text, st->syms.front()->names, wallNanos() / 1'000'000);
      appendWsFrame(framed, text);
      st->market->send(framed);
      nextTicker = now + std::chrono::seconds(5);
    }
    // Computed from the start, not from the last tick: at 10000 frames per second a 100 us tick
    // owes one frame, and after a 5 ms stall fifty go out at once.
    auto due =
        static_cast<std::uint64_t>(opt.rate * std::chrono::duration<double>(now - start).count());
    for (; sent < due; ++sent) {
      // Venues alternate fastest: with two venues and three symbols there are six slots, and slot
      // 3 is the second venue with the second symbol.
      std::size_t slot = sent % slots;
      emit(*st, opt, venueOrder[slot % venueOrder.size()], *st->syms[slot / venueOrder.size()],
           text, framed);
    }
    next += kTick;
    // More than 10 ms late, the missed ticks are dropped so the timer does not fire in a burst.
    // The frames they owed are not lost, since due follows elapsed time.
    if (next < now - 100 * kTick) next = now;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ProcSample after = feed.sample();
  // Nothing awaits from here on, so no more envelopes come in while the figures are worked out.
  st->measuring = false;
  std::optional<TradeHistogram> insideAfter;
  if (metricsPort != 0)
    if (auto text = httpGet(metricsPort, "/metrics")) insideAfter = tradeHistogram(*text);
  std::string syscallOutput = syscalls ? syscalls->finish() : std::string();
  if (floor) {  // its own read-to-write times, written as it stops (warm-up included)
    feed.stop();
    const std::string log = feed.stderrTail(4096);
    double p50 = 0, p99 = 0;
    if (auto at = log.find("read_to_write_us p50 ");
        at != std::string::npos &&
        std::sscanf(log.c_str() + at, "read_to_write_us p50 %lf p99 %lf", &p50, &p99) == 2) {
      r.set("inside_trade_p50_us", p50);
      r.set("inside_trade_p99_us", p99);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - windowOpens).count();
  double frames = static_cast<double>(sent - sentAtOpen);

  r.set("rate_frames_per_s", frames / seconds);
  addProcessFigures(r, before, after, frames);
  r.set("rss_window_start_mib", static_cast<double>(rssOpenKb) / 1024);
  r.set("rss_window_max_mib", static_cast<double>(std::max(rssMaxKb, after.rssKb)) / 1024);
  addSyscallFigures(r, opt, syscallOutput, frames);
  for (const auto& [type, n] : st->envelopes)
    r.set("envelopes_" + type + "_per_s", static_cast<double>(n) / seconds);
  auto& lat = st->latencyNs;
  std::sort(lat.begin(), lat.end());
  // A service that cannot keep up still reports one core's worth of CPU over the frames sent:
  // say so, since its cost per frame is then a floor, not a measure.
  bool keptUp = st->backlog() < (1u << 20) && lat.size() * 100 >= st->tradesSent * 95;
  // Needs under 1 MiB queued on the fullest connection and 95 percent of trades back: 950 of 1000
  // pass, 949 do not. With no trades only the queue decides. recordOverhead in main.cpp looks this
  // figure up by name.
  r.set("kept_up", keptUp ? 1 : 0);
  if (!keptUp)
    r.notes.push_back(
        "the service fell behind the rate: frames and trades queued up, so the "
        "latencies grow with the run and CPU per frame is only a lower bound");
  r.set("trades_sent", static_cast<double>(st->tradesSent));
  r.set("trades_matched", static_cast<double>(lat.size()));
  r.set("trade_latency_p50_us", percentile(lat, 0.50) / 1000);
  r.set("trade_latency_p99_us", percentile(lat, 0.99) / 1000);
  r.set("trade_latency_p999_us", percentile(lat, 0.999) / 1000);
  r.set("trade_latency_max_us", lat.empty() ? 0 : static_cast<double>(lat.back()) / 1000);
  // The same trades as the service itself timed them, read to write (bucket resolution).
  if (inside && insideAfter) {
    // Same names as the floor client's own figures, so runPaced can set them side by side.
    for (auto [name, q] : {std::pair{"inside_trade_p50_us", 0.50}, {"inside_trade_p99_us", 0.99}})
      if (auto v = quantileBetween(*inside, *insideAfter, q)) r.set(name, *v * 1e6);
    const double n = static_cast<double>(insideAfter->count - inside->count);
    if (n > 0)
      r.set("inside_trade_mean_us", (insideAfter->sumSeconds - inside->sumSeconds) / n * 1e6);
  }
  co_return r;
}

namespace {

double figure(const Result& r, std::string_view name) {
  for (const auto& [n, v] : r.figures)
    if (n == name) return v;
  return 0;
}

}  // namespace

asio::awaitable<Result> runPaced(asio::io_context& io, const Options& opt) {
  if (!opt.floor) co_return co_await pacedRun(io, opt, false);
  Result floor = co_await pacedRun(io, opt, true);
  if (!floor.failure.empty()) {
    floor.failure = "the floor client: " + floor.failure;
    co_return floor;
  }
  Result r = co_await pacedRun(io, opt, false);
  if (!r.failure.empty()) co_return r;
  for (const char* name :
       {"cpu_us_per_frame", "syscalls_per_frame", "ctx_switches_per_frame", "trade_latency_p50_us",
        "trade_latency_p99_us", "inside_trade_p50_us", "inside_trade_p99_us"})
    r.set(std::string("floor_") + name, figure(floor, name));
  // 6 us against a floor of 2 gives 3. A floor figure that is 0 or absent gives 0, not an infinite
  // ratio.
  auto ratio = [&](std::string_view name) {
    const double f = figure(floor, name);
    return f > 0 ? figure(r, name) / f : 0;
  };
  r.set("cpu_per_frame_vs_floor", ratio("cpu_us_per_frame"));
  r.set("syscalls_per_frame_vs_floor", ratio("syscalls_per_frame"));
  r.set("trade_p50_vs_floor", ratio("trade_latency_p50_us"));
  r.set("trade_p50_minus_floor_us",
        figure(r, "trade_latency_p50_us") - figure(floor, "trade_latency_p50_us"));
  co_return r;
}

}  // namespace feedload
