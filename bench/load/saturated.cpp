// The saturated scenario: every frame is encoded before the service starts, then written as fast
// as the service reads it, and the books the service publishes at the end must equal the
// generator's. The measure is the service's CPU time for the whole stream.
#include <chrono>
#include <map>
#include <memory>

#include "load_server.h"
#include "scenario.h"

namespace feedload {

namespace asio = boost::asio;

namespace {

constexpr double kSettleMs = 300;  // after the books are ready, before the window opens
// After the last write, how long the service may publish nothing new before the books that still
// differ get a frame without changes (their last snapshot may have been dropped from a full
// envelope queue, and only a new version publishes again), and then before they count as unequal.
constexpr double kNudgeAfterSec = 2;
constexpr double kNoProgressSec = 10;

struct SymbolState {
  SymbolNames names;
  SynthBook book;
  std::string firstText{};     // Binance: the REST body; Coinbase: the snapshot message
  std::string lastSnapshot{};  // the latest snapshot envelope the hub received
  std::int64_t lastU = 1000;   // Binance: the final update ID of the last frame
  bool published = false;
  bool equal = false;
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes the whole stream, symbols taking turns, and leaves each book in its final state.
std::shared_ptr<std::string> encodeStream(const Options& opt, bool binance,
                                          std::vector<std::unique_ptr<SymbolState>>& syms) {
  for (std::size_t i = 0; i < syms.size(); ++i) {
    auto& s = *syms[i];
    s.firstText = binance ? binanceDepthBody(s.book, s.lastU + 1, nowMs())
                          : coinbaseSnapshot(s.names, s.book);
  }
  auto out = std::make_shared<std::string>();
  out->reserve(static_cast<std::size_t>(opt.frames) * (60 + 30 * opt.changes));
  std::string text;
  std::string time = coinbaseTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  std::int64_t ms = nowMs();
  for (std::int64_t k = 0; k < opt.frames; ++k) {
    std::size_t i = static_cast<std::size_t>(k % static_cast<std::int64_t>(syms.size()));
    auto& s = *syms[i];
    auto changes = s.book.step(opt.changes);
    text.clear();
    if (binance) {
      std::int64_t first = s.lastU + 1, final = s.lastU + static_cast<std::int64_t>(changes.size());
      appendBinanceDiff(text, s.names, first, final, s.lastU, changes, ms);
      s.lastU = final;
    } else {
      appendCoinbaseUpdate(text, s.names, changes, time);
    }
    appendWsFrame(*out, text);
  }
  return out;
}

// What the server's handlers share with the run; held by them, so a late callback after the run
// has ended finds it still alive.
struct SaturatedState {
  std::vector<std::unique_ptr<SymbolState>> syms;
  std::map<std::string, SymbolState*, std::less<>> byNative, byCanonical;
  int snapshotsServed = 0;
  VenueSocketPtr depthSocket, marketSocket;
  std::chrono::steady_clock::time_point nextTicker;
  bool writeDone = false;
  int equalCount = 0;
  std::uint64_t unequalSnapshots = 0;  // snapshots of books not yet equal: the service is busy
  int depth = 0;
  std::map<std::string, std::uint64_t, std::less<>> envelopes;

  void check(SymbolState& s) {
    if (s.equal || s.lastSnapshot.empty()) return;
    if (compareSnapshot(s.lastSnapshot, s.book, depth).empty()) {
      s.equal = true;
      ++equalCount;
    }
  }
  // Binance's market connection carries nothing else in this scenario.
  void keepMarketAlive() {
    auto now = std::chrono::steady_clock::now();
    if (!marketSocket || now < nextTicker) return;
    std::string text, framed;
    appendBinanceTicker(text, syms.front()->names, nowMs());
    appendWsFrame(framed, text);
    marketSocket->send(framed);
    nextTicker = now + std::chrono::seconds(5);
  }
  // A frame without changes for every book that still differs: a new version, nothing else.
  int nudge(bool binance) {
    std::string framed, text;
    int n = 0;
    for (auto& s : syms) {
      if (s->equal) continue;
      text.clear();
      if (binance) {
        appendBinanceDiff(text, s->names, s->lastU + 1, s->lastU + 1, s->lastU, {}, nowMs());
        ++s->lastU;
      } else {
        appendCoinbaseUpdate(text, s->names, {}, coinbaseTime(nowMs() * 1'000'000));
      }
      appendWsFrame(framed, text);
      ++n;
    }
    depthSocket->send(framed);
    return n;
  }
  bool allPublished() const {
    for (auto& s : syms)
      if (!s->published) return false;
    return true;
  }
};

ServerHandlers saturatedHandlers(std::shared_ptr<SaturatedState> st, bool binance) {
  ServerHandlers h;
  h.http = [st](const std::string& path,
                const std::map<std::string, std::string>& q) -> std::optional<std::string> {
    if (path != "/binance/fapi/v1/depth") return std::nullopt;
    auto it = q.find("symbol");
    if (it == q.end()) return std::nullopt;
    auto s = st->byNative.find(it->second);
    if (s == st->byNative.end()) return std::nullopt;
    ++st->snapshotsServed;
    return s->second->firstText;
  };
  h.venue = [st, binance](const VenueSocketPtr& sock, const std::string&) {
    if (sock->target().rfind("/binance/public/", 0) == 0 ||
        sock->target().rfind("/coinbase", 0) == 0)
      st->depthSocket = sock;
    if (sock->target().rfind("/binance/market/", 0) == 0) st->marketSocket = sock;
    if (!binance) {
      std::string framed;
      for (auto& s : st->syms) appendWsFrame(framed, s->firstText);
      sock->send(framed);
      st->snapshotsServed = static_cast<int>(st->syms.size());
    }
  };
  h.hubMessage = [st](std::string_view frame) {
    std::string_view type = envelopeType(frame);
    ++st->envelopes[std::string(type)];
    if (type != "snapshot") return;
    auto s = st->byCanonical.find(envelopeSymbol(frame));
    if (s == st->byCanonical.end()) return;
    s->second->published = true;
    if (s->second->equal) return;
    s->second->lastSnapshot.assign(frame);
    ++st->unequalSnapshots;
    if (st->writeDone) st->check(*s->second);
  };
  return h;
}

}  // namespace

asio::awaitable<Result> runSaturated(asio::io_context& io, const Options& opt) {
  Result r;
  bool binance = opt.venues != "coinbase";
  auto st = std::make_shared<SaturatedState>();
  st->depth = opt.depth;
  for (int i = 1; i <= opt.symbols; ++i) {
    auto s = std::make_unique<SymbolState>(
        SymbolState{symbolNames(i), SynthBook(opt.seed * 1000 + i, 1000)});
    st->byNative[binance ? s->names.binance : s->names.coinbase] = s.get();
    st->byCanonical[s->names.canonical] = s.get();
    st->syms.push_back(std::move(s));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto stream = encodeStream(opt, binance, st->syms);
  double encodeSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.notes.push_back("encoded " + std::to_string(opt.frames) + " frames (" +
                    std::to_string(stream->size() >> 20) + " MiB) in " +
                    std::to_string(encodeSec).substr(0, 5) + " s");

  LoadServer server(io, saturatedHandlers(st, binance));
  std::uint16_t port = server.listen();
  ChildOptions co{opt.feed, feedConfig(opt, port, binance, !binance), opt.pin ? 0 : -1, {}};
  FeedChild feed(co);

  // Ready: every book served and published once, so the window holds only the stream.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(st->depthSocket && st->snapshotsServed >= opt.symbols && st->allPublished())) {
    if (!feed.running() || std::chrono::steady_clock::now() > deadline) {
      r.failure =
          "the service did not publish every book within 30 s; its log:\n" + feed.stderrTail(2000);
      co_return r;
    }
    st->keepMarketAlive();
    co_await sleepMs(5);
  }
  auto syscalls = syscallWatcher(opt, feed.pid(), "/tmp/feedload-syscalls." + std::to_string(port));
  std::unique_ptr<Watcher> profile;
  if (!opt.perfRecord.empty())
    profile =
        std::make_unique<Watcher>(std::vector<std::string>{"perf", "record", "-e", "cpu-clock",
                                                           "-F", "2000", "-o", opt.perfRecord},
                                  feed.pid(), opt.perfRecord + ".log");
  co_await sleepMs(syscalls || profile ? 1000 : kSettleMs);  // perf needs a moment to attach
  st->envelopes.clear();

  ProcSample before = feed.sample();
  auto wallStart = std::chrono::steady_clock::now();
  st->depthSocket->sendBulk(stream, [st] {
    st->writeDone = true;
    for (auto& s : st->syms) st->check(*s);
  });
  auto lastProgress = std::chrono::steady_clock::now();
  std::uint64_t seen = 0;
  int nudged = 0;
  while (!(st->writeDone && st->equalCount == opt.symbols)) {
    if (!feed.running()) {
      r.failure = "the service exited; its log:\n" + feed.stderrTail(2000);
      co_return r;
    }
    auto quiet = std::chrono::steady_clock::now() - lastProgress;
    if (st->unequalSnapshots != seen || !st->writeDone) {
      seen = st->unequalSnapshots;
      lastProgress = std::chrono::steady_clock::now();
    } else if (nudged == 0 && quiet > std::chrono::duration<double>(kNudgeAfterSec)) {
      nudged = st->nudge(binance);
      lastProgress = std::chrono::steady_clock::now();
    } else if (quiet > std::chrono::duration<double>(kNoProgressSec)) {
      break;
    }
    st->keepMarketAlive();
    co_await sleepMs(1);
  }
  ProcSample after = feed.sample();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  std::string syscallOutput = syscalls ? syscalls->finish() : std::string();
  if (profile) profile->finish();

  r.booksChecked = true;
  r.booksEqual = st->equalCount == opt.symbols;
  if (nudged > 0)
    r.notes.push_back(std::to_string(nudged) +
                      " books differed once the stream was written and the service fell quiet; "
                      "each was sent a frame without changes so that it would publish again");
  r.set("books_republished", nudged);
  if (!r.booksEqual) {
    for (auto& s : st->syms) {
      if (s->equal) continue;
      r.notes.push_back("book " + s->names.canonical + " differs: " +
                        (s->lastSnapshot.empty()
                             ? std::string("no snapshot")
                             : compareSnapshot(s->lastSnapshot, s->book, opt.depth)));
      break;
    }
  }
  double frames = static_cast<double>(opt.frames);
  addProcessFigures(r, before, after, frames);
  r.set("wall_s", wall);
  r.set("frames_per_wall_s", frames / wall);
  addSyscallFigures(r, opt, syscallOutput, frames);
  for (const auto& [type, n] : st->envelopes) r.set("envelopes_" + type, static_cast<double>(n));
  co_return r;
}

}  // namespace feedload
