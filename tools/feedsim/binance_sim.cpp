// Binance USD-M futures-like market data. One synthetic book per symbol with its update-ID
// sequence; every diff is broadcast as it is made, so a REST snapshot taken at any moment is the
// book after the last diff sent.
#include "binance_sim.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <set>

#include "book_gen.h"
#include "json_text.h"
#include "pacing.h"
#include "replay.h"
#include "util/clock.h"

namespace feedsim {

namespace asio = boost::asio;

namespace {

// Serves simulated market data over WebSocket and REST, either generated live or replayed from a
// capture. In live mode one coroutine per symbol moves a book, numbers the resulting diff and
// broadcasts it to subscribed sessions, while REST snapshots read the same book and last update
// ID. In replay mode each session plays the captured frames from the start and keeps its own
// books. Injected faults change what sessions and REST requests receive. Nothing is locked, so
// handlers, coroutines and public calls must not run at the same time.
constexpr double kTradeChance = 0.2;  // per generator tick
const std::set<int> kDepthLimits = {5, 10, 20, 50, 100, 500, 1000};

std::int64_t nowMs() { return feed::wallNanos() / 1'000'000; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool validSymbol(const std::string& s) {
  if (s.empty() || s.size() > 30) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// A stream of kind other is accepted but matches no live broadcast. In replay it can still get
// frames, since play() matches by the full stream name.
enum class StreamKind { depth, aggTrade, ticker, other };

struct Sub {
  std::string symbol;  // upper case
  StreamKind kind;
  std::string stream;  // the name as requested, echoed in each frame
};

// One live symbol. Prices are held as whole ticks and sizes as whole lots, and become decimal text
// in price() and qty(), so sums such as volumeLots stay exact.
struct Symbol {
  Symbol(std::string name, std::uint64_t seed, Markets& markets)
      : name(name), gen(seed, instrument(name, markets), markets.fairPrice("binance", name, seed)) {
    // The starting values are drawn from gen in a fixed order, so reordering these lines would
    // change the run that a given seed produces. lastU starts at 5,000,000,000,000 or more, which
    // does not fit in 32 bits.
    lastU = 5'000'000'000'000 + static_cast<std::int64_t>(gen.nextRandom() % 1'000'000'000);
    aggId = 100'000'000 + static_cast<std::int64_t>(gen.nextRandom() % 100'000'000);
    tradeId = aggId * 3;
    volumeLots = gen.range(100'000, 2'000'000) * 1000;
    lastPrice = open = low = high = gen.instrument().midTicks;
  }
  static Instrument instrument(const std::string& name, const Markets& markets) {
    Instrument in = instrumentFor("binance", name);
    if (markets.deepLevels() > 0) in.levels = markets.deepLevels();
    return in;
  }
  std::string price(std::int64_t t) const { return fixedText(t, gen.instrument().priceDecimals); }
  std::string qty(std::int64_t l) const { return fixedText(l, gen.instrument().sizeDecimals); }

  std::string name;
  BookGen gen;
  // The u of the newest diff made, including one withheld as a gap, so it stays in step with the
  // book in gen.
  std::int64_t lastU = 0;
  std::int64_t aggId = 0, tradeId = 0, trades = 0;
  std::int64_t volumeLots = 0, lastPrice = 0, lastQty = 0, open = 0, low = 0, high = 0;
};

struct Session {
  WsPeerPtr peer;
  bool market = false;  // came in on /market/ (else /public/)
  std::vector<Sub> subs;
  Clock::time_point silencedUntil{};
  // Kept per connection, since each session replays the capture at its own pace. play() moves
  // these books and bookJson() reads them.
  std::map<std::string, BinanceReplayBook> replayBooks;
  bool replayDone = false;

  // Returns the first match, so a session gets one frame per broadcast even if it asked for two
  // depth streams of one symbol. The pointer leads into subs, which must not change while it is in
  // use.
  const Sub* find(const std::string& symbol, StreamKind kind) const {
    for (const auto& s : subs)
      if (s.symbol == symbol && s.kind == kind) return &s;
    return nullptr;
  }
};

struct RestFault {
  std::string kind;
  int status = 500;
  std::int64_t seconds = 0;
  std::int64_t ms = 0;
  std::int64_t remaining = 1;
  std::string text;  // rest_trailing: what follows the snapshot
};

// Members no decoder reads, odd in ways that must not cost the message they ride in.
constexpr const char* kOutOfRange =
    R"("X":123456789012345678901234567890,"Y":1e400,"Z":[-1e400,{"w":18446744073709551616}],)";
// 0xC3 opens a two-byte UTF-8 sequence but a space follows it, and 0xFF and 0xFE never occur in
// UTF-8, so the member breaks the encoding and leaves the JSON structure intact.
constexpr const char* kBadUtf8 = "\"X\":\"caf\xC3 \xFF\xFE\",";

// Odd members for the next messages of a kind: "out_of_range", "bad_utf8" (sent as binary
// frames) or "repeated" (a bogus value first, the true one last).
struct OddMembers {
  std::string what;
  // Counted per broadcast, not per session: two sessions on a stream both get the odd frame and
  // the count falls by 1.
  std::int64_t depthLeft = 0, tradesLeft = 0;
};

// data with odd members put in front of its own; the envelope gets the same treatment.
std::string oddData(const std::string& what, const std::string& data, const std::string& bogus) {
  // Whichever text is chosen ends with a comma, and substr(1) drops the opening brace of data, so
  // the odd members join the same object. data must therefore be an object with at least one
  // member.
  std::string inner = what == "out_of_range" ? kOutOfRange : what == "bad_utf8" ? kBadUtf8 : bogus;
  return "{" + inner + data.substr(1);
}

std::string frame(const std::string& stream, const std::string& data) {
  return R"({"stream":)" + jsonString(stream) + R"(,"data":)" + data + '}';
}

std::string binanceError(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":)" + jsonString(msg) + '}';
}

}  // namespace

// The coroutines hold Impl by shared_ptr and the router's handlers by weak_ptr, so it can outlive
// the BinanceSim that made it. io and markets are plain references and must live at least as long.
struct BinanceSim::Impl : std::enable_shared_from_this<BinanceSim::Impl> {
  Impl(asio::io_context& io, const Options& opt, Markets& markets)
      : io(io), opt(opt), markets(markets) {}

  asio::io_context& io;
  Options opt;
  Markets& markets;
  bool paused = false;
  // Keyed by upper-case name and filled on first use by symbol(). generate() keeps a raw pointer
  // to its entry, so entries must not be erased while it runs.
  std::map<std::string, std::unique_ptr<Symbol>> symbols;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::deque<RestFault> restFaults;
  OddMembers odd;
  std::vector<std::string> pendingGaps;  // symbol or "" for the next diff of any symbol
  std::vector<Fault> pending;            // connection faults waiting for a connection
  std::uint64_t gapsMade = 0, depthRequests = 0, faultsApplied = 0;
  bool replay = false;
  std::vector<CapturedFrame> capture;
  std::map<std::string, std::string> restBodies;
  std::weak_ptr<Session> latestDepthReplay;

  // Frames for a silenced session are dropped, not held back, so diffs made meanwhile are missing
  // from its stream afterwards.
  static void deliver(Session& s, std::string text, bool binary = false) {
    if (Clock::now() < s.silencedUntil) return;
    if (binary)
      s.peer->sendBinary(std::move(text));
    else
      s.peer->send(std::move(text));
  }

  void broadcast(const std::string& symbol, StreamKind kind, const std::string& data) {
    std::int64_t& left = kind == StreamKind::depth ? odd.depthLeft : odd.tradesLeft;
    const bool oddNow = left > 0 && (kind == StreamKind::depth || kind == StreamKind::aggTrade);
    if (oddNow) --left;
    for (auto& [id, s] : sessions) {
      const Sub* sub = s->find(symbol, kind);
      if (!sub) continue;
      if (!oddNow) {
        deliver(*s, frame(sub->stream, data));
        continue;
      }
      // The bad_utf8 frame goes out as binary, since a WebSocket text message must be valid UTF-8.
      deliver(*s, oddFrame(sub->stream, kind, symbol, data), odd.what == "bad_utf8");
    }
  }

  // For repeated, stream and data both appear twice in the envelope with the true ones last: a
  // reader that keeps the last value gets the right message, one that keeps the first gets the
  // decoy. The other kinds add an out-of-range number to the envelope instead.
  std::string oddFrame(const std::string& stream, StreamKind kind, const std::string& symbol,
                       const std::string& data) const {
    // Bogus values of the right types: a type error would cost the message even when repeated.
    const std::string bogus =
        kind == StreamKind::depth
            ? R"("e":"aggTrade","s":"NOSUCHUSDT","U":1,"u":2,"pu":0,"b":[["1","1"]],"a":[["2","1"]],)"
            : R"("e":"depthUpdate","s":"NOSUCHUSDT","a":1,"p":"-1","q":"0","T":5,"m":false,)";
    std::string inner = oddData(odd.what, data, bogus);
    if (odd.what != "repeated")
      return R"({"stream":)" + jsonString(stream) + ",\"n\":1e400,\"data\":" + inner + '}';
    // A whole earlier "data" that a first-wins reader would take instead of the true one.
    const std::string decoy =
        R"({"e":"depthUpdate","s":")" + symbol + R"(","U":1,"u":1,"pu":0,"b":[["1","1"]],"a":[]})";
    return R"({"stream":"x","data":)" + decoy + R"(,"stream":)" + jsonString(stream) +
           R"(,"data":)" + inner + '}';
  }

  Symbol& symbol(const std::string& name) {
    auto it = symbols.find(name);
    if (it != symbols.end()) return *it->second;
    // Mixing in the name's hash gives symbols different seeds under one opt.seed, whatever order
    // they first appear in. The arithmetic is unsigned, so overflow wraps and is well defined.
    std::uint64_t seed = opt.seed * 0x9E3779B97F4A7C15ull + stableHash(name);
    auto& s = symbols[name] = std::make_unique<Symbol>(name, seed, markets);
    if (!replay) asio::co_spawn(io, generate(shared_from_this(), s.get()), asio::detached);
    return *s;
  }

  // Builds one diff. U and u are the first and last update IDs it covers, and pu is the u of the
  // diff before it, which lets a client check that none is missing.
  std::string depthUpdate(const Symbol& s, std::int64_t U, std::int64_t u, std::int64_t pu,
                          const std::vector<Change>& changes) const {
    // A diff carries each price once, with its final quantity.
    std::map<std::int64_t, std::int64_t, std::greater<>> b;
    std::map<std::int64_t, std::int64_t> a;
    // Changes must come in the order they happened, as the last write to a price wins: sizes 5
    // then 2 at one price go out as a single row with 2. Bids are sorted from the highest price,
    // asks from the lowest.
    for (const auto& c : changes) (c.bid ? b[c.price] : a[c.price]) = c.size;
    auto rows = [&](const auto& m) {
      std::string out = "[";
      for (const auto& [px, q] : m)
        out += (out.size() > 1 ? ",[\"" : "[\"") + s.price(px) + "\",\"" + s.qty(q) + "\"]";
      return out + ']';
    };
    std::int64_t ms = nowMs();
    return R"({"e":"depthUpdate","E":)" + std::to_string(ms) + R"(,"T":)" + std::to_string(ms - 3) +
           R"(,"s":")" + s.name + R"(","U":)" + std::to_string(U) + R"(,"u":)" + std::to_string(u) +
           R"(,"pu":)" + std::to_string(pu) + R"(,"b":)" + rows(b) + R"(,"a":)" + rows(a) + '}';
  }

  // idJson goes in as raw JSON, so tick() passes a number and the wrongtype fault passes a quoted
  // string to break the field's type.
  std::string aggTrade(const Symbol& s, bool buyerMaker, const std::string& idJson) const {
    std::int64_t ms = nowMs();
    return R"({"e":"aggTrade","E":)" + std::to_string(ms) + R"(,"a":)" + idJson + R"(,"s":")" +
           s.name + R"(","p":")" + s.price(s.lastPrice) + R"(","q":")" + s.qty(s.lastQty) +
           R"(","f":)" + std::to_string(s.tradeId) + R"(,"l":)" + std::to_string(s.tradeId) +
           R"(,"T":)" + std::to_string(ms - 2) + R"(,"m":)" + (buyerMaker ? "true" : "false") + '}';
  }

  std::string ticker(const Symbol& s) const {
    std::int64_t ms = nowMs();
    std::int64_t change = s.lastPrice - s.open;
    // With open 2000 and last price 2010 the change is 10 and the text is 0.500. The test on
    // s.open avoids a division by zero.
    double pct = s.open ? 100.0 * static_cast<double>(change) / static_cast<double>(s.open) : 0.0;
    char pctText[32];
    std::snprintf(pctText, sizeof pctText, "%.3f", pct);
    return R"({"e":"24hrTicker","E":)" + std::to_string(ms) + R"(,"s":")" + s.name + R"(","p":")" +
           s.price(change) + R"(","P":")" + pctText + R"(","w":")" + s.price(s.lastPrice) +
           R"(","c":")" + s.price(s.lastPrice) + R"(","Q":")" + s.qty(s.lastQty) + R"(","o":")" +
           s.price(s.open) + R"(","h":")" + s.price(s.high) + R"(","l":")" + s.price(s.low) +
           R"(","v":")" + s.qty(s.volumeLots) + R"(","q":"0","O":)" +
           std::to_string(ms - 86'400'000) + R"(,"C":)" + std::to_string(ms) + R"(,"F":)" +
           std::to_string(s.tradeId - s.trades) + R"(,"L":)" + std::to_string(s.tradeId) +
           R"(,"n":)" + std::to_string(s.trades) + '}';
  }

  bool takeGap(const std::string& symbol) {
    for (auto it = pendingGaps.begin(); it != pendingGaps.end(); ++it) {
      if (it->empty() || *it == symbol) {
        pendingGaps.erase(it);
        return true;
      }
    }
    return false;
  }

  // Moves the book, assigns the IDs and broadcasts the trade, then the diff. It does not suspend,
  // so a snapshot cannot fall between the book's change and the new lastU.
  void tick(Symbol& s) {
    // The trade meets the book as the last diff left it, before this tick's changes move it.
    std::vector<Change> changes;
    std::optional<GenTrade> t;
    if (s.gen.unit() < kTradeChance) t = s.gen.trade(changes);
    for (const Change& c : s.gen.step()) changes.push_back(c);
    std::int64_t U = s.lastU + 1;
    // The range covers at least one ID per change plus a random extra. With lastU 1000, 4 changes
    // and an extra of 2, U is 1001, u is 1001 + 3 + 2 = 1006 and pu is 1000; the next diff then
    // starts at 1007 with pu 1006.
    std::int64_t u = U + std::max<std::int64_t>(0, static_cast<std::int64_t>(changes.size()) - 1) +
                     s.gen.range(0, 5);
    std::int64_t pu = s.lastU;
    s.lastU = u;
    if (t) {
      ++s.aggId;
      s.tradeId += 1 + s.gen.range(0, 2);
      ++s.trades;
      s.lastPrice = t->price;
      s.lastQty = t->size;
      s.volumeLots += t->size;
      s.low = std::min(s.low, t->price);
      s.high = std::max(s.high, t->price);
      // The buyer is the maker when a selling taker hits a resting bid.
      broadcast(s.name, StreamKind::aggTrade, aggTrade(s, !t->takerBuys, std::to_string(s.aggId)));
    }
    // lastU has already moved, so the following diff carries a pu that no client received as a u,
    // which is how the loss can be detected. The trade above still goes out.
    if (takeGap(s.name)) {
      ++gapsMade;  // the book moved on, but nobody hears about it
      return;
    }
    broadcast(s.name, StreamKind::depth, depthUpdate(s, U, u, pu, changes));
  }

  // self keeps Impl, and with it the Symbol behind s, alive across the waits. Ticks that pass
  // while paused are skipped, not made up later.
  static asio::awaitable<void> generate(std::shared_ptr<Impl> self, Symbol* s) {
    Ticker ticker(self->io.get_executor(), self->opt.rate);
    for (;;) {
      co_await ticker.wait();
      if (!self->paused) self->tick(*s);
    }
  }

  static asio::awaitable<void> tickers(std::shared_ptr<Impl> self) {
    Ticker t(self->io.get_executor(), 1.0);
    for (;;) {
      co_await t.wait();
      if (self->replay) continue;
      for (auto& [name, s] : self->symbols)
        self->broadcast(name, StreamKind::ticker, self->ticker(*s));
    }
  }

  // Sends the captured frames whose key is one of the session's stream names. With replaySpeed
  // above 0 it follows the recorded times; otherwise the pace is opt.rate times the number of
  // symbols, so rate 10 with 3 symbols gives 30.
  static asio::awaitable<void> play(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
    std::set<std::string> streams, syms;
    for (const auto& sub : s->subs) {
      streams.insert(sub.stream);
      syms.insert(sub.symbol);
    }
    Ticker ticker(self->io.get_executor(), self->opt.rate * static_cast<double>(syms.size()));
    double prevTs = -1;
    for (const auto& f : self->capture) {
      if (!streams.count(f.key)) continue;
      if (self->opt.replaySpeed > 0) {
        // prevTs starts at -1, so the first frame goes out without a wait. Times 100.0 and 101.0
        // at speed 2 give a sleep of 0.5 seconds, and a frame no later than the one before it does
        // not wait.
        if (prevTs >= 0 && f.ts > prevTs)
          co_await sleepFor(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>((f.ts - prevTs) / self->opt.replaySpeed)));
        prevTs = f.ts;
      } else {
        co_await ticker.wait();
      }
      while (self->paused && s->peer->open()) co_await sleepFor(std::chrono::milliseconds(20));
      if (!s->peer->open()) co_return;
      // The book moves even when deliver() then drops the frame for a silenced session, so it
      // follows the capture and not what the client received.
      if (f.type == "depthUpdate") {
        auto at = f.key.find('@');
        auto it = s->replayBooks.find(upper(f.key.substr(0, at)));
        if (it != s->replayBooks.end()) it->second.applyDiff(f.json);
      }
      deliver(*s, f.json);
    }
    s->replayDone = true;
  }

  // Applies a connection fault to the open sessions and returns whether there were any. The result
  // is true even if the kind matched none of them, so applyFault() queues a fault only while
  // nothing is connected.
  bool hitSessions(const Fault& f) {
    bool any = false;
    // Loops over a copy that shares ownership of the sessions, so a close that removes an entry
    // from the real map does not upset the iteration.
    for (auto& [id, s] : std::map(sessions)) {
      any = true;
      if (f.kind == "close")
        s->peer->closeNow();
      else if (f.kind == "close_market" && s->market)
        s->peer->closeNow();
      else if (f.kind == "close_depth" && !s->market)
        s->peer->closeNow();
      else if (f.kind == "close_frame")
        s->peer->closeGracefully();
      else if (f.kind == "close_frame_hold" && (f.text("conn") != "market" || s->market) &&
               (f.text("conn") != "depth" || !s->market))
        s->peer->closeFrameHold(static_cast<int>(f.number("code", 1000)), f.text("reason", "bye"));
      else if (f.kind == "ping")
        s->peer->ping(f.text("data", "feedsim"));
      else if (f.kind == "silence")
        s->silencedUntil = Clock::now() + std::chrono::milliseconds(f.number("ms", 35000));
      else if (f.kind == "garbage")
        s->peer->send(f.garbage(R"({"stream":"x","data":{)"));
      else if (f.kind == "wrongtype" && !s->subs.empty()) {
        const Sub& sub = s->subs.front();
        if (sub.kind == StreamKind::depth) {
          s->peer->send(frame(sub.stream, R"({"e":"depthUpdate","E":1,"T":1,"s":")" + sub.symbol +
                                              R"(","U":1,"u":2,"pu":0,"b":"not a list","a":[]})"));
        } else {
          Symbol& sym = symbol(sub.symbol);
          s->peer->send(frame(sub.stream, aggTrade(sym, false, "\"12\"")));
        }
      }
    }
    if (any) ++faultsApplied;
    return any;
  }

  void open(const WsPeerPtr& peer) {
    auto s = std::make_shared<Session>();
    s->peer = peer;
    s->market = peer->request().path.find("/market/") != std::string::npos;
    std::string list = peer->request().param("streams");
    std::size_t pos = 0;
    while (pos < list.size()) {
      auto slash = list.find('/', pos);
      std::string name =
          list.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      pos = slash == std::string::npos ? list.size() : slash + 1;
      // btcusdt@depth@100ms splits at the first @ into the symbol BTCUSDT and the rest
      // depth@100ms, whose prefix makes it a depth stream. The full name is kept for the frames.
      auto at = name.find('@');
      if (at == std::string::npos) continue;
      std::string rest = name.substr(at + 1);
      StreamKind kind = rest.rfind("depth", 0) == 0 ? StreamKind::depth
                        : rest == "aggTrade"        ? StreamKind::aggTrade
                        : rest == "ticker"          ? StreamKind::ticker
                                                    : StreamKind::other;
      s->subs.push_back(Sub{upper(name.substr(0, at)), kind, name});
    }
    sessions[peer->id()] = s;
    if (replay) {
      for (const auto& sub : s->subs) {
        if (sub.kind != StreamKind::depth) continue;
        auto body = restBodies.find(sub.symbol);
        if (body != restBodies.end()) s->replayBooks[sub.symbol].loadSnapshot(body->second);
      }
      if (!s->replayBooks.empty()) latestDepthReplay = s;
      asio::co_spawn(io, play(shared_from_this(), s), asio::detached);
    } else {
      for (const auto& sub : s->subs) symbol(sub.symbol);
    }
    // The session is already registered, so the waiting faults find at least one connection and
    // none has to be queued again.
    auto waiting = std::exchange(pending, {});
    for (const auto& f : waiting) hitSessions(f);
  }

  // Decides on a connection before a session exists: a response refuses it, nullopt lets it
  // through. open() relies on this for valid symbols.
  std::optional<HttpResponse> admit(const HttpRequest& req) {
    if (req.path != "/binance/public/stream" && req.path != "/binance/market/stream")
      return jsonResponse(404, binanceError(-1000, "unknown stream endpoint"));
    std::string list = req.param("streams");
    if (list.empty()) return jsonResponse(400, binanceError(-1100, "missing streams"));
    std::size_t pos = 0;
    // The bound includes list.size(), so a trailing slash yields an empty last name and a 400
    // instead of being ignored.
    while (pos <= list.size()) {
      auto slash = list.find('/', pos);
      std::string name =
          list.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      auto at = name.find('@');
      if (at == std::string::npos || !validSymbol(name.substr(0, at)))
        return jsonResponse(400, binanceError(-1100, "invalid stream name " + jsonString(name)));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return std::nullopt;
  }

  // Answers with the fault at the front of the queue if there is one, else with a snapshot. A
  // fault with count 3 answers three requests before the next has its turn.
  HttpResponse depth(const HttpRequest& req) {
    ++depthRequests;
    if (!restFaults.empty()) {
      RestFault f = restFaults.front();
      if (--restFaults.front().remaining <= 0) restFaults.pop_front();
      if (f.kind == "http_status")
        return jsonResponse(f.status, binanceError(-1000, "simulated failure"));
      if (f.kind == "retry_after") {
        HttpResponse r = jsonResponse(f.status, binanceError(-1003, "too many requests"));
        r.headers.emplace_back("Retry-After", std::to_string(f.seconds));
        return r;
      }
      if (f.kind == "rest_garbage") return jsonResponse(200, R"({"lastUpdateId":)");
      if (f.kind == "rest_trailing") {
        HttpResponse r = snapshot(req);
        if (r.status == 200) r.body += f.text;
        return r;
      }
      if (f.kind == "stalled_error") {
        HttpResponse r = jsonResponse(f.status, binanceError(-1003, "too many requests"));
        r.headers.emplace_back("Retry-After", std::to_string(f.seconds));
        r.stallBody = true;
        return r;
      }
      if (f.kind == "slow_rest") {
        // The snapshot is built before the delay is set, so it shows the book as of the request
        // and not as of the reply.
        HttpResponse r = snapshot(req);
        r.delay = std::chrono::milliseconds(f.ms);
        return r;
      }
    }
    return snapshot(req);
  }

  // A replay answers with the recorded body whatever the limit. In live mode a symbol not seen
  // before is created here, so a REST request can start its generator before anyone subscribes.
  HttpResponse snapshot(const HttpRequest& req) {
    std::string sym = req.param("symbol");
    if (!validSymbol(sym)) return jsonResponse(400, binanceError(-1121, "Invalid symbol."));
    int limit = 500;
    if (std::string l = req.param("limit"); !l.empty()) {
      limit = std::atoi(l.c_str());
      if (!kDepthLimits.count(limit))
        return jsonResponse(400, binanceError(-1100, "Illegal limit " + jsonString(l)));
    }
    sym = upper(sym);
    if (replay) {
      auto it = restBodies.find(sym);
      if (it == restBodies.end()) return jsonResponse(400, binanceError(-1121, "Invalid symbol."));
      return jsonResponse(200, it->second);
    }
    const Symbol& s = symbol(sym);
    std::vector<Row> bids = topRows(s.gen, true, limit), asks = topRows(s.gen, false, limit);
    // As on the real venue, the snapshot's update ID falls inside the next diff's [U, u]: the
    // next diff re-sets levels the snapshot already shows, which is harmless, and a client
    // that requires U <= lastUpdateId <= u of its first diff can always start.
    std::int64_t ms = nowMs();
    // With lastU 1006 the snapshot carries 1007, which is the next diff's U, so the condition
    // holds even if that diff covers a single ID.
    return jsonResponse(200, R"({"lastUpdateId":)" + std::to_string(s.lastU + 1) + R"(,"E":)" +
                                 std::to_string(ms) + R"(,"T":)" + std::to_string(ms - 4) + ',' +
                                 sidesJson(bids, asks) + '}');
  }
};

BinanceSim::BinanceSim(asio::io_context& io, const Options& options, Markets& markets)
    : impl_(std::make_shared<Impl>(io, options, markets)) {
  // A capture takes precedence over a recording. Without a REST capture beside it restBodies stays
  // empty, and snapshot requests get a 400.
  if (!options.replayBinance.empty()) {
    impl_->capture = loadBinanceCapture(options.replayBinance);
    if (!options.replayBinanceRest.empty())
      impl_->restBodies = loadBinanceRestCapture(options.replayBinanceRest);
    impl_->replay = true;
  } else if (!options.replayRecording.empty()) {
    impl_->capture = loadRecordedBinance(options.replayRecording);
    impl_->restBodies = loadRecordedBinanceRest(options.replayRecording);
    impl_->replay = true;
  }
  // Started here and not in Impl's constructor, as the coroutine needs a shared_ptr, which does
  // not exist until make_shared returns.
  asio::co_spawn(io, Impl::tickers(impl_), asio::detached);
}

BinanceSim::~BinanceSim() = default;

// The handlers hold a weak_ptr, so once Impl is gone an HTTP request gets a 404 and a new peer is
// ignored.
void BinanceSim::install(Router& router) {
  std::weak_ptr<Impl> weak = impl_;
  WsRoute route;
  route.admit = [weak](const HttpRequest& req) -> std::optional<HttpResponse> {
    auto self = weak.lock();
    return self ? self->admit(req) : std::nullopt;
  };
  route.open = [weak](const WsPeerPtr& peer) {
    auto self = weak.lock();
    if (!self) return;
    self->open(peer);
    peer->onClose([weak, id = peer->id()] {
      if (auto self = weak.lock()) self->sessions.erase(id);
    });
  };
  router.websocket("/binance/", std::move(route));
  router.http("/binance/", [weak](const HttpRequest& req) -> HttpResponse {
    auto self = weak.lock();
    if (!self || req.path != "/binance/fapi/v1/depth")
      return jsonResponse(404, binanceError(-1000, "not found"));
    if (req.method != "GET") return jsonResponse(405, binanceError(-1000, "method not allowed"));
    return self->depth(req);
  });
}

// Returns an empty string when the fault is accepted, else the error text. Values are checked
// before anything is queued, so a refused fault changes nothing.
std::string BinanceSim::applyFault(const Fault& f) {
  static const std::set<std::string> kConn = {"close",       "close_market",     "close_depth",
                                              "close_frame", "silence",          "garbage",
                                              "wrongtype",   "close_frame_hold", "ping"};
  static const std::set<std::string> kRest = {"http_status",  "retry_after",   "slow_rest",
                                              "rest_garbage", "rest_trailing", "stalled_error"};
  if (f.kind == "gap") {
    std::string sym = upper(f.text("symbol"));
    for (std::int64_t i = 0; i < f.number("count", 1); ++i) impl_->pendingGaps.push_back(sym);
    return {};
  }
  if (kRest.count(f.kind)) {
    RestFault r;
    r.kind = f.kind;
    const bool limited = f.kind == "retry_after" || f.kind == "stalled_error";
    r.status = static_cast<int>(f.number("status", limited ? 429 : 500));
    r.text = f.text("text", "\n{\"lastUpdateId\":\"trailing\",[\"\xFF\"");
    if (r.status < 100 || r.status > 599) return "status must be 100..599";
    r.seconds = f.number("seconds", 3);
    r.ms = f.number("ms", 12000);
    r.remaining = f.number("count", 1);
    // depth() uses a fault before it tests the count, so a count of 0 would still hit one request.
    if (r.remaining < 1) return "count must be at least 1";
    impl_->restFaults.push_back(r);
    return {};
  }
  if (f.kind == "odd_members") {
    static const std::set<std::string> kWhat = {"out_of_range", "bad_utf8", "repeated"};
    std::string what = f.text("what", "out_of_range");
    if (!kWhat.count(what)) return "what must be out_of_range, bad_utf8 or repeated";
    // Replaces whatever was left of an earlier fault. Diffs and trades get the full count each, so
    // 2 means two odd diffs and two odd trades.
    impl_->odd.what = what;
    impl_->odd.depthLeft = f.number("count", 1);
    impl_->odd.tradesLeft = f.number("count", 1);
    return {};
  }
  if (kConn.count(f.kind)) {
    if (!impl_->hitSessions(f)) impl_->pending.push_back(f);
    return {};
  }
  return "unknown binance fault " + jsonString(f.kind) +
         " (gap, http_status, retry_after, slow_rest, rest_garbage, rest_trailing, stalled_error, "
         "odd_members, close, close_market, close_depth, close_frame, close_frame_hold, ping, "
         "silence, garbage, wrongtype)";
}

std::optional<std::string> BinanceSim::bookJson(const std::string& symbolIn, int depth) {
  std::string sym = upper(symbolIn);
  std::vector<Row> bids, asks;
  std::string extra;
  if (impl_->replay) {
    // The books of the newest depth connection that has any; once that session is gone there is
    // nothing to report.
    auto s = impl_->latestDepthReplay.lock();
    if (!s || !s->replayBooks.count(sym)) return std::nullopt;
    const BinanceReplayBook& b = s->replayBooks.at(sym);
    bids = topRows(b.book, true, depth);
    asks = topRows(b.book, false, depth);
    extra = R"(,"lastUpdateId":)" + std::to_string(b.lastU) + R"(,"replay_done":)" +
            (s->replayDone ? "true" : "false") + R"(,"broken":)" + (b.broken ? "true" : "false");
  } else {
    auto it = impl_->symbols.find(sym);
    if (it == impl_->symbols.end()) return std::nullopt;
    const Symbol& s = *it->second;
    bids = topRows(s.gen, true, depth);
    asks = topRows(s.gen, false, depth);
    // This is lastU itself, one less than the lastUpdateId of a REST snapshot taken at the same
    // moment.
    extra = R"(,"lastUpdateId":)" + std::to_string(s.lastU);
  }
  return R"({"venue":"binance","symbol":)" + jsonString(sym) + extra + ',' + sidesJson(bids, asks) +
         '}';
}

std::string BinanceSim::statsJson() const {
  std::size_t market = 0, depthConns = 0;
  for (auto& [id, s] : impl_->sessions) (s->market ? market : depthConns) += 1;
  return R"({"depth_connections":)" + std::to_string(depthConns) + R"(,"market_connections":)" +
         std::to_string(market) + R"(,"depth_requests":)" + std::to_string(impl_->depthRequests) +
         R"(,"gaps_made":)" + std::to_string(impl_->gapsMade) + R"(,"gaps_pending":)" +
         std::to_string(impl_->pendingGaps.size()) + R"(,"rest_faults_pending":)" +
         std::to_string(impl_->restFaults.size()) + R"(,"faults_applied":)" +
         std::to_string(impl_->faultsApplied) + R"(,"faults_pending":)" +
         std::to_string(impl_->pending.size()) + R"(,"odd_depth_pending":)" +
         std::to_string(impl_->odd.depthLeft) + R"(,"odd_trades_pending":)" +
         std::to_string(impl_->odd.tradesLeft) + R"(,"paused":)" +
         (impl_->paused ? "true" : "false") + '}';
}

// Takes effect at the next tick of generate() or the next frame of play(). REST requests are still
// answered, in live mode from a book that stands still.
void BinanceSim::setPaused(bool paused) { impl_->paused = paused; }

}  // namespace feedsim
