// The aggregator: see aggregator.h.
#include "aggregator.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <utility>

#include "mapper.h"
#include "metrics.h"
#include "util/queue.h"
#include "util/timer.h"

namespace feed {

namespace asio = boost::asio;

Aggregator::Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues,
                       const Strategy& strat, BoundedQueue<EnvelopePtr>& envCh)
    : Aggregator(std::move(ctx), cfg, std::move(venues), strat, envCh, Options{}) {}

Aggregator::Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues,
                       const Strategy& strat, BoundedQueue<EnvelopePtr>& envCh, Options opts)
    : ctx_(std::move(ctx)),
      cfg_(cfg),
      venues_(std::move(venues)),
      strat_(strat),
      envCh_(envCh),
      notify_(std::make_unique<BoundedQueue<Token>>(1)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : realClock()) {}

Aggregator::~Aggregator() = default;

void Aggregator::notify(std::string_view) { notify_->tryPush(Token{}); }

void Aggregator::trade(const Trade& t) {
  lastTrade_.insert_or_assign(t.symbol, t);
  if (auto env = tradeEnv(cfg_, t)) sendEnv(std::move(env));
}

void Aggregator::volume(std::string_view venue, std::string_view symbol, double vol) {
  auto it = volume_.find(symbol);
  if (it == volume_.end()) it = volume_.emplace(std::string(symbol), BySymbol<double>{}).first;
  auto v = it->second.find(venue);
  if (v == it->second.end())
    it->second.emplace(std::string(venue), vol);
  else
    v->second = vol;
}

// A full queue drops the envelope: a slow writer must never hold back a connector.
void Aggregator::sendEnv(EnvelopePtr env) {
  metrics().envelopesMade[env->type].inc();
  Counter& dropped = metrics().envelopesDropped[env->type];
  if (!envCh_.tryPush(std::move(env))) dropped.inc();
}

bool Aggregator::publish(std::string_view symbol) {
  const auto stale = fromMillis(cfg_.staleAfterMs);
  const int depth = static_cast<int>(std::clamp<std::int64_t>(cfg_.bookDepth, 0, INT_MAX));
  std::vector<std::uint64_t> sig(venues_.size(), 0);
  std::vector<VenueView> views;
  views.reserve(venues_.size());
  for (std::size_t i = 0; i < venues_.size(); ++i) {
    auto view = venues_[i]->book(symbol, depth, cfg_.strategyDepthBps);
    if (!view) continue;
    if (clock_.now() - view->updatedAt > stale) continue;  // an age equal to the limit counts
    sig[i] = view->version;
    views.push_back(VenueView{std::string(venues_[i]->name()), std::move(*view)});
  }

  auto s = lastSig_.find(symbol);
  const bool unchanged = s != lastSig_.end() && s->second == sig;
  // Stored even when no venue counted, so a venue coming back with its old version is news.
  if (!unchanged) {
    if (s == lastSig_.end())
      lastSig_.emplace(std::string(symbol), sig);
    else
      s->second = sig;
  }
  if (views.empty() || unchanged) return false;
  metrics().published(symbol);

  Trade last;
  if (auto t = lastTrade_.find(symbol); t != lastTrade_.end()) last = t->second;
  double vol = 0;
  if (auto v = volume_.find(symbol); v != volume_.end())
    for (const auto& [venue, x] : v->second) vol += x;

  BookView merged = mergeBooks(views, depth);
  if (auto env = snapshotEnv(cfg_, symbol, merged)) sendEnv(std::move(env));
  auto q = strat_.quote(views, merged);
  if (!q || !(q->price > 0)) return true;  // NaN fails the comparison too
  if (auto env = tickerEnv(cfg_, symbol, q->price, q->bid, q->ask, last.size, last.side, vol))
    sendEnv(std::move(env));
  return true;
}

MonoClock::duration Aggregator::publishDue() {
  const auto gap = fromMillis(cfg_.snapshotIntervalMs);
  MonoClock::duration wait{0};
  for (const auto& symbol : cfg_.symbols) {
    if (auto it = last_.find(symbol); it != last_.end()) {
      auto since = clock_.now() - it->second;
      if (since < gap) {
        auto r = gap - since;
        if (wait == MonoClock::duration::zero() || r < wait) wait = r;
        continue;
      }
    }
    if (publish(symbol)) last_.insert_or_assign(symbol, clock_.now());
  }
  return wait;
}

asio::awaitable<void> Aggregator::run() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Ticker fallback(ex, opts_.fallbackTick);
  OneShotTimer gapTimer(ex);  // silent until a symbol waits out its gap
  last_.clear();
  last_.reserve(cfg_.symbols.size());
  for (;;) {
    // Every branch ends without throwing when it loses, so the race never waits on a failure.
    // All three wake-ups lead to the same pass; a cancellation is checked before any of them.
    co_await (gapTimer.wait() || fallback.wait() || notify_->receive(*ctx_));
    if (ctx_->cancelled()) co_return;
    auto wait = publishDue();
    if (wait > MonoClock::duration::zero()) gapTimer.arm(wait);
  }
}

}  // namespace feed
