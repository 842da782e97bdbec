// Coinbase Exchange-like websocket feed. One synthetic book per product, shared by every
// subscriber: a new subscriber gets the current book as its snapshot, then the same updates as
// everyone else. In replay mode each subscriber gets the capture from its start instead.
#include "coinbase_sim.h"

#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <optional>
#include <set>

#include "book_gen.h"
#include "json_text.h"
#include "pacing.h"
#include "replay.h"
#include "util/clock.h"

namespace feedsim {

namespace asio = boost::asio;

namespace {

// Serves market data to websocket subscribers, either from generated books or from a replayed
// capture, and injects faults on request. An accepted subscribe creates missing products, each
// with one coroutine that ticks its book for all subscribers, or else starts a playback coroutine
// for that session alone. Everything lives in one Impl, which the coroutines own jointly while the
// router's callbacks hold it weakly. Faults act on subscribed sessions at once or wait for the
// next subscriber. There are no locks, so callbacks, coroutines and control calls must not run at
// the same time.
const std::vector<std::string> kChannels = {"level2_batch", "ticker", "matches", "heartbeat"};
constexpr double kTradeChance = 0.15;  // per generator tick

struct Product {
  // Without markets the book walks on its own (a probe that is never generated).
  Product(std::string id, std::uint64_t seed, Markets* markets = nullptr)
      : id(id),
        gen(seed, instrumentFor("coinbase", id),
            markets ? markets->fairPrice("coinbase", id, seed) : nullptr) {
    // The start values are drawn from the book's own seeded generator, so one seed and id give the
    // same numbers on every run. Adding or reordering draws here changes every later random choice
    // of the book.
    sequence = 1'000'000 + static_cast<std::int64_t>(gen.nextRandom() % 1'000'000);
    tradeId = 10'000 + static_cast<std::int64_t>(gen.nextRandom() % 10'000);
    // The draw is in whole units and is scaled to lots: with sizeDecimals 8, a draw of 1,000
    // becomes 1,000 * 10^8 lots.
    volumeLots = gen.range(1'000, 20'000) * pow10(gen.instrument().sizeDecimals);
    // No trade has happened yet, so every price starts at the instrument's mid. The low must not
    // start at zero, because the std::min in tick() could then never raise it to a traded price.
    lastPrice = open24h = low24h = high24h = gen.instrument().midTicks;
  }
  std::string price(std::int64_t ticks) const {
    return fixedText(ticks, gen.instrument().priceDecimals);
  }
  std::string size(std::int64_t lots) const {
    return fixedText(lots, gen.instrument().sizeDecimals);
  }

  // Copied, not moved, from the constructor's parameter, because gen's initializer reads that same
  // parameter afterwards.
  std::string id;
  BookGen gen;
  // Advances only when a trade happens, once for the match and once for the ticker: from 1,000,500
  // the match carries 1,000,501 and the ticker 1,000,502.
  std::int64_t sequence = 0;
  std::int64_t tradeId = 0;
  std::int64_t volumeLots = 0;
  std::int64_t lastPrice = 0, lastSize = 0, open24h = 0, low24h = 0, high24h = 0;
  bool lastTakerBuys = true;
};

// One per connection, created when the socket opens and thus before any subscribe. The sessions
// map owns it, and a running playback shares that ownership, so it can outlast its entry in the
// map.
struct Session {
  WsPeerPtr peer;
  std::vector<std::string> products;  // as subscribed, in order
  // The same names as products, kept for quick lookup and to drop repeats; the two must be changed
  // together.
  std::set<std::string> productSet;
  bool subscribed = false;
  Clock::time_point silencedUntil{};
  // Rebuilt from the frames played to this session, so bookJson() can report the book the capture
  // has reached.
  std::map<std::string, TextBook> replayBooks;
  bool replayDone = false;
};

// Every channel entry repeats the full product list, since a subscription covers all channels for
// all of its products.
std::string subscriptionsMessage(const std::vector<std::string>& products) {
  std::string ids = "[";
  for (std::size_t i = 0; i < products.size(); ++i) ids += (i ? "," : "") + jsonString(products[i]);
  ids += ']';
  std::string out = R"({"type":"subscriptions","channels":[)";
  for (std::size_t i = 0; i < kChannels.size(); ++i)
    out += std::string(i ? "," : "") + R"({"name":")" + kChannels[i] + R"(","product_ids":)" + ids +
           '}';
  return out + "]}";
}

std::string errorMessage(const std::string& message, const std::string& reason) {
  return R"({"type":"error","message":)" + jsonString(message) + R"(,"reason":)" +
         jsonString(reason) + '}';
}

// Checks a subscribe request; on success fills products and returns an empty text.
std::string checkSubscribe(const std::string& text, std::vector<std::string>& products) {
  // The parser owns the memory behind doc and the string views taken from it, so it has to live
  // until the end; the names that are kept are copied into strings.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // get() returns an error code that is zero on success, so a true condition is the failure path,
  // here and in the checks below.
  if (parser.parse(text).get(doc)) return "malformed JSON";
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return "not a JSON object";
  std::string_view type;
  if (obj["type"].get_string().get(type) || type != "subscribe")
    return "type must be \"subscribe\"";
  simdjson::dom::array channels;
  if (obj["channels"].get_array().get(channels)) return "channels must be a list";
  std::vector<std::string> got;
  for (auto c : channels) {
    std::string_view name;
    if (c.get_string().get(name)) return "channels must be names";
    got.emplace_back(name);
  }
  // Compares whole vectors, so order and count matter too: the same four names in another order
  // are refused.
  if (got != kChannels)
    return "channels must be [\"level2_batch\",\"ticker\",\"matches\",\"heartbeat\"]";
  simdjson::dom::array ids;
  if (obj["product_ids"].get_array().get(ids)) return "product_ids must be a list";
  // A failure further down can leave products partly filled, so the caller may use it only when
  // the returned text is empty.
  products.clear();
  for (auto p : ids) {
    std::string_view id;
    if (p.get_string().get(id) || id.empty()) return "product_ids must be non-empty names";
    // Only letters, digits and hyphens pass. The cast matters because std::isalnum is undefined
    // for negative char values. Repeated ids are accepted here and dropped in onMessage().
    for (char ch : id)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-')
        return "invalid product id " + jsonString(id);
    products.emplace_back(id);
  }
  if (products.empty()) return "product_ids must not be empty";
  return {};
}

}  // namespace

// Inherits enable_shared_from_this so product() and onSubscribed() can hand their coroutines an
// owner. Those calls need the object to be held by a shared_ptr already, so they cannot be made
// from its constructor.
struct CoinbaseSim::Impl : std::enable_shared_from_this<CoinbaseSim::Impl> {
  Impl(asio::io_context& io, const Options& opt, Markets& markets)
      : io(io), opt(opt), markets(markets) {}

  asio::io_context& io;
  Options opt;
  Markets& markets;
  bool paused = false;
  // Held by pointer so a Product keeps its address: its coroutine keeps a raw pointer to it, and
  // BookGen cannot be copied. Entries are never erased.
  std::map<std::string, std::unique_ptr<Product>> products;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::vector<std::string> received;  // every message from every subscriber, verbatim
  std::vector<Fault> pending;         // faults waiting for a subscriber
  std::vector<CapturedFrame> capture;
  bool replay = false;
  // Weak, so it does not keep a finished session alive; once the last owner lets go, bookJson()
  // has no replay book to show.
  std::weak_ptr<Session> latestReplay;
  std::uint64_t faultsApplied = 0;
  std::int64_t oddUpdatesLeft = 0;  // l2updates still to carry members no reader needs
  // A stale_ask fault waiting for the bids to pass an ask: the product, or "" for any.
  std::optional<std::string> staleAskFor;
  std::uint64_t staleAsksWithheld = 0;

  std::string now() const { return rfc3339Nanos(feed::wallNanos()); }

  // Broadcasts, heartbeats and replayed frames pass through here, so the silence fault can stop
  // them. They are dropped, not queued, which leaves a gap in the client's updates. Subscription
  // replies, snapshots and other faults go straight to the peer and ignore the silence.
  static void deliver(Session& s, std::string text) {
    if (Clock::now() < s.silencedUntil) return;
    s.peer->send(std::move(text));
  }

  void broadcast(const std::string& product, const std::string& text) {
    for (auto& [id, s] : sessions)
      if (s->subscribed && s->productSet.count(product)) deliver(*s, text);
  }

  // Finds a product or creates it on first use. The early return is what keeps a second subscriber
  // from starting a second generator on the same book.
  Product& product(const std::string& id) {
    auto it = products.find(id);
    if (it != products.end()) return *it->second;
    // Mixes the run's seed with the id, so a product's seed does not depend on the order in which
    // clients subscribe. The unsigned arithmetic wraps modulo 2^64 by definition.
    std::uint64_t seed = opt.seed * 0x9E3779B97F4A7C15ull + stableHash(id);
    auto& p = products[id] = std::make_unique<Product>(id, seed, &markets);
    asio::co_spawn(io, generate(shared_from_this(), p.get()), asio::detached);
    return *p;
  }

  std::string snapshotMessage(const Product& p) const {
    // The whole book: a new subscriber starts from every level.
    std::vector<Row> bids = topRows(p.gen, true, INT_MAX), asks = topRows(p.gen, false, INT_MAX);
    return R"({"type":"snapshot","product_id":)" + jsonString(p.id) + ',' + sidesJson(bids, asks) +
           '}';
  }

  // Each entry carries the level's new size, not a difference, so a removal goes out as a size of
  // zero.
  std::string l2update(const Product& p, const std::vector<Change>& changes) const {
    std::string out = R"({"type":"l2update","product_id":)" + jsonString(p.id) + R"(,"changes":[)";
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      out += std::string(i ? "," : "") + "[\"" + (c.bid ? "buy" : "sell") + "\",\"" +
             p.price(c.price) + "\",\"" + p.size(c.size) + "\"]";
    }
    return out + R"(],"time":")" + now() + "\"}";
  }

  // tradeIdJson is inserted as it is, so the caller decides its JSON type: tick() passes a bare
  // number, the wrongtype fault a quoted text.
  std::string match(const Product& p, const std::string& tradeIdJson) const {
    // "side" is the maker's side: a buying taker lifts a resting sell.
    return R"({"type":"match","trade_id":)" + tradeIdJson + R"(,"maker_order_id":"m-)" +
           std::to_string(p.tradeId) + R"(","taker_order_id":"t-)" + std::to_string(p.tradeId) +
           R"(","side":")" + (p.lastTakerBuys ? "sell" : "buy") + R"(","size":")" +
           p.size(p.lastSize) + R"(","price":")" + p.price(p.lastPrice) + R"(","product_id":)" +
           jsonString(p.id) + R"(,"sequence":)" + std::to_string(p.sequence) + R"(,"time":")" +
           now() + "\"}";
  }

  // Here "side" is the taker's, the opposite of match(): after a buying taker the match says
  // "sell" and the ticker "buy". Both maps sort best first, so begin() is the top of the book, and
  // an empty side is reported as price zero.
  std::string ticker(const Product& p) const {
    auto bestBid = p.gen.bids().empty() ? 0 : p.gen.bids().begin()->first;
    auto bestAsk = p.gen.asks().empty() ? 0 : p.gen.asks().begin()->first;
    return R"({"type":"ticker","sequence":)" + std::to_string(p.sequence) + R"(,"product_id":)" +
           jsonString(p.id) + R"(,"price":")" + p.price(p.lastPrice) + R"(","open_24h":")" +
           p.price(p.open24h) + R"(","volume_24h":")" + p.size(p.volumeLots) + R"(","low_24h":")" +
           p.price(p.low24h) + R"(","high_24h":")" + p.price(p.high24h) + R"(","volume_30d":")" +
           p.size(p.volumeLots * 30) + R"(","best_bid":")" + p.price(bestBid) +
           R"(","best_ask":")" + p.price(bestAsk) + R"(","side":")" +
           (p.lastTakerBuys ? "buy" : "sell") + R"(","time":")" + now() + R"(","trade_id":)" +
           std::to_string(p.tradeId) + R"(,"last_size":")" + p.size(p.lastSize) + "\"}";
  }

  // Takes out of changes the removal of the lowest ask that now lies at or below the best bid.
  // The true book is never crossed, so no later change of this batch brings that ask back; a
  // client that misses the removal keeps it under the bids, crossed, until it builds its book
  // again.
  static bool withholdPassedAsk(const Product& p, std::vector<Change>& changes) {
    if (p.gen.bids().empty()) return false;
    const std::int64_t bestBid = p.gen.bids().begin()->first;
    auto lowest = changes.end();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // The book already holds the state after the whole batch, so a removed ask at or below the
      // best bid is one the bids have passed. With a best bid of 10005, removals at 10003 and
      // 10004 qualify and 10003 is chosen; one at 10006 does not.
      if (it->bid || it->size != 0 || it->price > bestBid) continue;
      if (lowest == changes.end() || it->price < lowest->price) lowest = it;
    }
    if (lowest == changes.end()) return false;
    // Only the outgoing message loses the removal; the generator's book has already dropped the
    // level.
    changes.erase(lowest);
    return true;
  }

  // Runs one step of a product and sends the result in a fixed order: match, l2update, ticker. The
  // trade's own level change goes first in the list and the step's changes follow, in the order
  // the book applied them, so a client replaying the list ends at the same sizes.
  void tick(Product& p) {
    // The trade meets the book its subscribers hold, before this tick's changes move it.
    std::vector<Change> changes;
    std::optional<GenTrade> t;
    if (p.gen.unit() < kTradeChance) t = p.gen.trade(changes);
    for (const Change& c : p.gen.step()) changes.push_back(c);
    // The request stays armed through batches in which no ask was passed and is cleared by the
    // first that has one, so one fault withholds one removal.
    if (staleAskFor && (staleAskFor->empty() || *staleAskFor == p.id) &&
        withholdPassedAsk(p, changes)) {
      staleAskFor.reset();
      ++staleAsksWithheld;
    }
    // The trade is stored in the product before anything is sent, because match() and ticker()
    // read it from there and not from t.
    if (t) {
      ++p.tradeId;
      ++p.sequence;
      p.lastPrice = t->price;
      p.lastSize = t->size;
      p.lastTakerBuys = t->takerBuys;
      p.volumeLots += t->size;
      p.low24h = std::min(p.low24h, t->price);
      p.high24h = std::max(p.high24h, t->price);
      broadcast(p.id, match(p, std::to_string(p.tradeId)));
    }
    std::string update = l2update(p, changes);
    if (oddUpdatesLeft > 0) {
      --oddUpdatesLeft;  // numbers beyond 64 bits and beyond double, which nobody reads
      // Position 1 is just behind the opening brace, and the trailing comma joins the new members
      // to the existing ones, so the message is still well-formed JSON.
      update.insert(1, R"("sequence":123456789012345678901234567890,"x":[1e400,-1e400],)");
    }
    broadcast(p.id, update);
    if (t) {
      ++p.sequence;
      broadcast(p.id, ticker(p));
    }
  }

  // Loops forever. The raw pointer stays valid because self owns the products map. While paused
  // the ticker is still awaited but the book stands still, so a resume carries on from the levels
  // the clients already hold.
  static asio::awaitable<void> generate(std::shared_ptr<Impl> self, Product* p) {
    Ticker ticker(self->io.get_executor(), self->opt.rate);
    for (;;) {
      co_await ticker.wait();
      if (!self->paused) self->tick(*p);
    }
  }

  static asio::awaitable<void> heartbeats(std::shared_ptr<Impl> self) {
    Ticker ticker(self->io.get_executor(), 1.0);
    for (;;) {
      co_await ticker.wait();
      if (self->replay && !self->opt.replayHeartbeats) continue;
      // Nothing is awaited inside these loops, so no other coroutine can change the map while it
      // is being walked.
      for (auto& [id, s] : self->sessions) {
        if (!s->subscribed) continue;
        for (const auto& pid : s->products) {
          // A replay creates no products, so its heartbeats carry zero for both numbers.
          std::int64_t seq = 0, last = 0;
          if (auto it = self->products.find(pid); it != self->products.end()) {
            seq = it->second->sequence;
            last = it->second->tradeId;
          }
          deliver(*s, R"({"type":"heartbeat","last_trade_id":)" + std::to_string(last) +
                          R"(,"product_id":)" + jsonString(pid) + R"(,"sequence":)" +
                          std::to_string(seq) + R"(,"time":")" + self->now() + "\"}");
        }
      }
    }
  }

  // Plays the capture to one session, either spaced by the recorded times or, when replaySpeed is
  // not positive, at a steady rate.
  static asio::awaitable<void> play(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
    // Generated books tick once per product, so the frame rate is scaled to match: a rate of 10
    // with three products gives 30 frames in the same time.
    Ticker ticker(self->io.get_executor(),
                  self->opt.rate * static_cast<double>(s->products.size()));
    // Negative means no frame has been played yet, so the first one goes out without a wait.
    double prevTs = -1;
    for (const auto& f : self->capture) {
      // Captured subscription replies are skipped because onSubscribed() has already sent one for
      // this client's own list.
      if (f.type == "subscriptions" || !s->productSet.count(f.key)) continue;
      if (self->opt.replaySpeed > 0) {
        // Frames stamped 10.0 and 10.5 at speed 2 are 0.25 seconds apart. A timestamp that steps
        // backwards causes no wait and becomes the new base.
        if (prevTs >= 0 && f.ts > prevTs)
          co_await sleepFor(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>((f.ts - prevTs) / self->opt.replaySpeed)));
        prevTs = f.ts;
      } else {
        co_await ticker.wait();
      }
      while (self->paused && s->peer->open()) co_await sleepFor(std::chrono::milliseconds(20));
      // Checked after the waits, since the peer may have closed during any of them. replayDone
      // then stays false.
      if (!s->peer->open()) co_return;
      // Applied before delivery, so the reported book moves on even when a silence drops the
      // frame.
      applyCoinbaseFrame(s->replayBooks, f.json);
      deliver(*s, f.json);
    }
    s->replayDone = true;
  }

  // Faults that hit the subscribers; returns false when there is nobody to hit yet.
  bool hitSessions(const Fault& f) {
    bool any = false;
    // Walks a copy, so a close callback that erases from sessions cannot break the loop, and the
    // copied pointers keep each session alive for its turn.
    for (auto& [id, s] : std::map(sessions)) {
      if (!s->subscribed) continue;
      any = true;
      const std::string& pid = s->products.front();
      if (f.kind == "error") {
        s->peer->send(
            errorMessage(f.text("message", "simulated error"), f.text("reason", "simulated")));
      } else if (f.kind == "close") {
        s->peer->closeNow();
      } else if (f.kind == "close_frame") {
        s->peer->closeGracefully();
      } else if (f.kind == "close_frame_hold") {
        s->peer->closeFrameHold(static_cast<int>(f.number("code", 1000)), f.text("reason", "bye"));
      } else if (f.kind == "ping") {
        s->peer->ping(f.text("data", "feedsim"));
      } else if (f.kind == "silence") {
        // A second silence replaces the first deadline, even with an earlier one.
        s->silencedUntil = Clock::now() + std::chrono::milliseconds(f.number("ms", 35000));
      } else if (f.kind == "garbage") {
        // The default text is an update cut off after a key, so it cannot parse as JSON.
        s->peer->send(f.garbage("{\"type\":\"l2update\",\"product_id\":"));
      } else if (f.kind == "wrongtype") {
        if (f.text("field", "trade_id") == "changes") {
          s->peer->send(R"({"type":"l2update","product_id":)" + jsonString(pid) +
                        R"(,"changes":"not a list","time":")" + now() + "\"}");
        } else {
          Product probe(pid, 1);  // a well-formed match but for the text identifier
          // A new product has a last size of zero; one lot makes the match carry a real size.
          probe.lastSize = 1;
          s->peer->send(match(probe, "\"12\""));
        }
      }
    }
    // Counts faults, not sessions: one fault that hits three subscribers adds one.
    if (any) ++faultsApplied;
    return any;
  }

  void onSubscribed(const std::shared_ptr<Session>& s) {
    s->peer->send(subscriptionsMessage(s->products));
    if (replay) {
      latestReplay = s;
      asio::co_spawn(io, play(shared_from_this(), s), asio::detached);
    } else {
      // The snapshot is built and queued without a suspension in between, so no tick can slip in
      // and the next l2update applies directly to it.
      for (const auto& pid : s->products) s->peer->send(snapshotMessage(product(pid)));
    }
    // Held-back faults run last, after the subscription reply and any snapshots. They hit every
    // subscribed session, not just the new one.
    auto waiting = std::exchange(pending, {});
    for (const auto& f : waiting) hitSessions(f);
  }

  void onMessage(const std::shared_ptr<Session>& s, const std::string& text) {
    // Stored before the check, so refused requests show up in the statistics as well.
    received.push_back(text);
    std::vector<std::string> ids;
    if (auto why = checkSubscribe(text, ids); !why.empty()) {
      s->peer->send(errorMessage("Failed to subscribe", why));
      s->peer->closeGracefully();
      return;
    }
    // A later subscribe adds to the list: A and B followed by B and C gives A, B, C.
    for (auto& id : ids)
      if (s->productSet.insert(id).second) s->products.push_back(id);
    // Must be set before onSubscribed(), because hitSessions() passes over sessions that are not
    // subscribed.
    s->subscribed = true;
    onSubscribed(s);
  }
};

CoinbaseSim::CoinbaseSim(asio::io_context& io, const Options& options, Markets& markets)
    : impl_(std::make_shared<Impl>(io, options, markets)) {
  // If both replay options are set, the Coinbase capture wins and the recording is not read.
  if (!options.replayCoinbase.empty()) {
    impl_->capture = loadCoinbaseCapture(options.replayCoinbase);
    impl_->replay = true;
  } else if (!options.replayRecording.empty()) {
    impl_->capture = loadRecordedCoinbase(options.replayRecording);
    impl_->replay = true;
  }
  // Started after the loading, so a capture that fails to load throws before any coroutine exists.
  asio::co_spawn(io, Impl::heartbeats(impl_), asio::detached);
}

CoinbaseSim::~CoinbaseSim() = default;

void CoinbaseSim::install(Router& router) {
  // Weak, so the router's callbacks do not prolong the simulator's life and do nothing once it is
  // gone.
  std::weak_ptr<Impl> weak = impl_;
  WsRoute route;
  route.open = [weak](const WsPeerPtr& peer) {
    auto self = weak.lock();
    if (!self) return;
    auto s = std::make_shared<Session>();
    s->peer = peer;
    self->sessions[peer->id()] = s;
    // The session owns the peer and the peer keeps this callback, so a strong pointer here would
    // form a cycle that frees neither.
    std::weak_ptr<Session> ws = s;
    peer->onMessage([weak, ws](const std::string& text) {
      auto self = weak.lock();
      auto s = ws.lock();
      if (self && s) self->onMessage(s, text);
    });
    peer->onClose([weak, id = peer->id()] {
      if (auto self = weak.lock()) self->sessions.erase(id);
    });
  };
  router.websocket("/coinbase", std::move(route));
}

// Returns an empty text when the fault was applied or queued, otherwise the reason for refusing
// it.
std::string CoinbaseSim::applyFault(const Fault& f) {
  static const std::set<std::string> kKinds = {
      "error",   "close",     "close_frame",      "silence",
      "garbage", "wrongtype", "close_frame_hold", "ping"};
  if (f.kind == "odd_members") {
    // Replaces whatever count was left instead of adding to it, and needs no subscriber.
    impl_->oddUpdatesLeft = f.number("count", 1);
    return {};
  }
  if (f.kind == "stale_ask") return staleAsk(f);
  // Refused here because hitSessions() takes no action on a kind it does not know, and would still
  // count it as applied.
  if (!kKinds.count(f.kind))
    return "unknown coinbase fault " + jsonString(f.kind) +
           " (error, close, close_frame, close_frame_hold, ping, silence, garbage, wrongtype, "
           "odd_members, stale_ask)";
  // With nobody subscribed the fault is kept for the next subscriber, and the request still counts
  // as a success.
  if (!impl_->hitSessions(f)) impl_->pending.push_back(f);
  return {};
}

// The book jumps up as a diverge moves it, so its bids pass asks that were resting, and the
// removal of the lowest of those asks is withheld from the subscribers.
std::string CoinbaseSim::staleAsk(const Fault& f) {
  if (impl_->replay) return "stale_ask needs generated books, not a replay";
  const std::int64_t bps = f.number("bps", 5), ms = f.number("ms", 3000);
  // Only upward moves are accepted, since the bids have to rise past resting asks; 5000 basis
  // points is half the price.
  if (bps < 1 || bps > 5000) return "stale_ask needs bps, an integer in 1..5000";
  if (ms < 1 || ms > 86'400'000) return "stale_ask needs ms, an integer in 1..86400000";
  const std::string symbol = f.text("symbol");
  impl_->markets.diverge("coinbase", symbol.empty() ? "" : baseAsset(symbol), bps,
                         std::chrono::milliseconds(ms));
  // Keeps the full symbol because tick() compares it with product ids, whereas diverge() was given
  // the base asset.
  impl_->staleAskFor = symbol;
  return {};
}

std::optional<std::string> CoinbaseSim::bookJson(const std::string& symbol, int depth) {
  std::vector<Row> bids, asks;
  std::string extra;
  if (impl_->replay) {
    auto s = impl_->latestReplay.lock();
    if (!s || !s->replayBooks.count(symbol)) return std::nullopt;
    const TextBook& b = s->replayBooks.at(symbol);
    bids = topRows(b, true, depth);
    asks = topRows(b, false, depth);
    extra = std::string(R"(,"replay_done":)") + (s->replayDone ? "true" : "false");
  } else {
    auto it = impl_->products.find(symbol);
    // Products come into being at their first subscribe, so a symbol nobody has asked for has no
    // book yet.
    if (it == impl_->products.end()) return std::nullopt;
    const Product& p = *it->second;
    bids = topRows(p.gen, true, depth);
    asks = topRows(p.gen, false, depth);
    extra = R"(,"sequence":)" + std::to_string(p.sequence);
  }
  return R"({"venue":"coinbase","symbol":)" + jsonString(symbol) + extra + ',' +
         sidesJson(bids, asks) + '}';
}

std::string CoinbaseSim::statsJson() const {
  std::string out = R"({"subscribes":[)";
  for (std::size_t i = 0; i < impl_->received.size(); ++i)
    out += (i ? "," : "") + jsonString(impl_->received[i]);
  std::size_t subscribed = 0;
  for (auto& [id, s] : impl_->sessions) subscribed += s->subscribed ? 1 : 0;
  out += R"(],"sessions":)" + std::to_string(subscribed) + R"(,"faults_applied":)" +
         std::to_string(impl_->faultsApplied) + R"(,"faults_pending":)" +
         std::to_string(impl_->pending.size()) + R"(,"odd_updates_pending":)" +
         std::to_string(impl_->oddUpdatesLeft) + R"(,"stale_ask_pending":)" +
         (impl_->staleAskFor ? "true" : "false") + R"(,"stale_asks_withheld":)" +
         std::to_string(impl_->staleAsksWithheld) + R"(,"paused":)" +
         (impl_->paused ? "true" : "false") + '}';
  return out;
}

// Stops book ticks and playback only; heartbeats and replies to new subscribers go on.
void CoinbaseSim::setPaused(bool paused) { impl_->paused = paused; }

}  // namespace feedsim
