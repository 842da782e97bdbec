// The aggregator: see aggregator.h.
#include "aggregate/aggregator.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <span>
#include <utility>

#include "async/task_group.h"
#include "async/timer.h"
#include "ops/metrics.h"
#include "publish/mapper.h"
#include "writers/envelope_queue.h"

namespace feed {

namespace asio = boost::asio;

Aggregator::Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues,
                       const Strategy& strat, EnvelopeQueue& envCh)
    : Aggregator(std::move(ctx), cfg, std::move(venues), strat, envCh, Options{}) {}

Aggregator::Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues,
                       const Strategy& strat, EnvelopeQueue& envCh, Options opts)
    : ctx_(std::move(ctx)),
      cfg_(cfg),
      venues_(std::move(venues)),
      strat_(strat),
      envCh_(envCh),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : realClock()) {
  symbols_.reserve(cfg.symbols.size());
  for (const auto& sym : cfg.symbols) {
    if (index_.contains(sym)) continue;
    index_.emplace(sym, symbols_.size());
    SymbolState& s = symbols_.emplace_back();
    s.name = sym;
    for (const Venue* v : venues_) s.views.push_back(VenueView{std::string(v->name()), {}});
  }
}

Aggregator::~Aggregator() = default;

Aggregator::SymbolState* Aggregator::find(std::string_view symbol) {
  auto it = index_.find(symbol);
  return it == index_.end() ? nullptr : &symbols_[it->second];
}

void Aggregator::notify(std::string_view symbol) {
  auto it = index_.find(symbol);
  if (it == index_.end()) return;
  // A symbol already marked has a pass coming: the wake-up sent with its mark, or the timer
  // armed for the end of its gap. Waking the loop again would cost a turn of the event loop
  // per venue message only to find it still inside its gap.
  if (symbols_[it->second].notified) return;
  mark(it->second);
  if (inMessage_) {
    passDue_ = true;
    return;
  }
  // One wake-up stands for any number of notifications until the pass runs.
  if (wake_ && !wakePending_) wakePending_ = wake_->try_send(boost::system::error_code{});
}

void Aggregator::received(MonoTime at) {
  if (inMessage_) handled();  // the previous message never got there
  readAt_ = at;
  inMessage_ = true;
  markedFrom_ = notified_.size();
}

void Aggregator::handled() {
  inMessage_ = false;
  // Before run() runs, its first pass takes what is marked.
  if (!std::exchange(passDue_, false) || !wake_) return;
  // Only the symbols this message marked: those marked before wait out their gaps on their own
  // timers, and looking at them again per message would cost a pass over every marked symbol for
  // each message that marks one more (a saturated read of many messages marks them all).
  std::size_t kept = markedFrom_;
  for (std::size_t k = markedFrom_; k < notified_.size(); ++k) {
    const std::size_t i = notified_[k];
    SymbolState& s = symbols_[i];
    if (publishIfDue(s) == MonoClock::duration::zero())
      s.notified = false;
    else
      notified_[kept++] = i;
  }
  notified_.resize(kept);
  armTimer(untilStaleCheck(clock_.now()));
}

void Aggregator::mark(std::size_t index) {
  SymbolState& s = symbols_[index];
  if (s.notified) return;
  s.notified = true;
  notified_.push_back(index);
}

void Aggregator::checkStaleAt(std::size_t index, MonoTime at) {
  SymbolState& s = symbols_[index];
  if (s.staleCheckAt != MonoTime{} && s.staleCheckAt <= at) return;  // an earlier one comes
  s.staleCheckAt = at;
  staleChecks_.emplace(at, index);
}

void Aggregator::takeStaleChecks(MonoTime now) {
  while (!staleChecks_.empty() && staleChecks_.top().first <= now) {
    const auto [at, index] = staleChecks_.top();
    staleChecks_.pop();
    SymbolState& s = symbols_[index];
    if (s.staleCheckAt != at) continue;  // superseded by an earlier check, already taken
    s.staleCheckAt = MonoTime{};
    mark(index);
  }
}

MonoClock::duration Aggregator::untilStaleCheck(MonoTime now) const {
  if (staleChecks_.empty()) return MonoClock::duration::zero();
  // One that fell due during the pass is taken by the next, at once.
  return std::max(staleChecks_.top().first - now, MonoClock::duration(1));
}

void Aggregator::trade(const Trade& t) {
  if (SymbolState* s = find(t.symbol)) s->lastTrade = t;
  VenueCounters* venue = metrics().venueNamed(t.venue);
  if (auto env = tradeEnv(cfg_, t, readAt_, venue ? &venue->tradePublish : nullptr))
    sendEnv(std::move(env));
}

void Aggregator::volume(std::string_view venue, std::string_view symbol, double vol) {
  SymbolState* s = find(symbol);
  if (!s) return;
  for (auto& [name, v] : s->volumes) {
    if (name == venue) {
      v = vol;
      return;
    }
  }
  s->volumes.emplace_back(std::string(venue), vol);
}

// A full queue drops the envelope: a slow writer must never hold back a connector.
bool Aggregator::sendEnv(EnvelopePtr env) {
  metrics().envelopesMade[env->type].inc();
  Counter& dropped = metrics().envelopesDropped[env->type];
  if (envCh_.tryPush(std::move(env))) return true;
  dropped.inc();
  return false;
}

bool Aggregator::publish(std::string_view symbol) {
  SymbolState* s = find(symbol);
  if (!s) return false;
  const auto stale = fromMillis(cfg_.staleAfterMs);
  const auto now = clock_.now();
  // The signature first: nothing is copied for a symbol whose fresh books all kept their
  // versions.
  std::vector<std::uint64_t>& sig = sig_;
  sig.assign(venues_.size(), 0);
  std::size_t counted = 0;
  // The near band is the configured one, shortened to what every counted book knows level by
  // level, so the venues' near sizes (the weighted median's weights) are measured alike.
  double band = cfg_.strategyDepthBps;
  MonoTime oldest = MonoTime::max();  // the last update of the least recent book that counts
  for (std::size_t i = 0; i < venues_.size(); ++i) {
    auto stamp = venues_[i]->bookStamp(symbol);
    if (!stamp) continue;
    if (now - stamp->updatedAt > stale) continue;  // an age equal to the limit counts
    sig[i] = stamp->version;
    band = std::min(band, stamp->coverageBps);
    oldest = std::min(oldest, stamp->updatedAt);
    ++counted;
  }
  // The signature changes, with nothing to notify it, when that book goes stale: one tick past
  // its age equalling the limit.
  if (counted > 0) {
    const MonoTime limit = addSaturated(oldest, stale);
    if (limit != MonoTime::max())
      checkStaleAt(static_cast<std::size_t>(s - symbols_.data()), limit + MonoClock::duration(1));
  }

  // Stored even when no venue counted, so a venue coming back with its old version is news.
  const bool unchanged = !s->lastSig.empty() && s->lastSig == sig;
  if (!unchanged) s->lastSig = sig;
  if (counted == 0 || unchanged) return false;

  // A view is taken again only of a book whose version moved since its last view, or when the
  // band moved.
  const int depth = static_cast<int>(std::clamp<std::int64_t>(cfg_.bookDepth, 0, INT_MAX));
  for (std::size_t i = 0; i < venues_.size(); ++i) {
    const BookView& last = s->views[i].book;
    if (sig[i] == 0 || (last.version == sig[i] && last.nearBps == band)) continue;
    auto view = venues_[i]->book(symbol, depth, band);
    if (!view) return false;  // cannot be: its stamp was just read on this thread
    s->views[i].book = std::move(*view);
  }
  std::span<const VenueView> views = s->views;
  if (counted < venues_.size()) {
    someViews_.clear();
    for (std::size_t i = 0; i < venues_.size(); ++i) {
      if (sig[i] != 0) someViews_.push_back(s->views[i]);
    }
    views = someViews_;
  }
  metrics().published(symbol);

  double vol = 0;
  for (const auto& [venue, x] : s->volumes) vol += x;

  // A book or quote dropped at a full queue is sent again by a later pass (the fallback tick's
  // at the latest), even if nothing changes: a quiet symbol would otherwise leave the hub with
  // its previous book for as long as it stays quiet.
  bool delivered = true;
  BookView merged = mergeBooks(views, depth);
  if (auto env = snapshotEnv(cfg_, symbol, merged)) delivered = sendEnv(std::move(env));
  auto q = strat_.quote(views, merged);
  if (q && q->price > 0) {  // NaN fails the comparison too
    const Trade& last = s->lastTrade;
    if (auto env = tickerEnv(cfg_, symbol, q->price, q->bid, q->ask, last.size, last.side, vol))
      delivered = sendEnv(std::move(env)) && delivered;
  }
  if (!delivered) s->lastSig.clear();
  return true;
}

MonoClock::duration Aggregator::publishIfDue(SymbolState& s) {
  const auto gap = fromMillis(cfg_.snapshotIntervalMs);
  if (s.lastPublished) {
    auto since = clock_.now() - *s.lastPublished;
    if (since < gap) {
      armGap(s, gap - since);
      return gap - since;
    }
  }
  if (publish(s.name)) s.lastPublished = clock_.now();
  return MonoClock::duration::zero();
}

namespace {

// The shorter of two waits, zero standing for none.
MonoClock::duration earlier(MonoClock::duration a, MonoClock::duration b) {
  if (a == MonoClock::duration::zero()) return b;
  if (b == MonoClock::duration::zero()) return a;
  return std::min(a, b);
}

}  // namespace

MonoClock::duration Aggregator::publishDue() {
  // Every symbol is looked at anyway; the checks that fell due are spent by this pass.
  takeStaleChecks(clock_.now());
  MonoClock::duration wait{0};
  for (SymbolState& s : symbols_) {
    auto left = publishIfDue(s);
    // Looked at now, the mark is spent; a marked symbol inside its gap keeps it, so that the
    // timer's pass publishes its change.
    if (left == MonoClock::duration::zero()) s.notified = false;
    wait = earlier(wait, left);
  }
  std::erase_if(notified_, [this](std::size_t i) { return !symbols_[i].notified; });
  return earlier(wait, untilStaleCheck(clock_.now()));
}

MonoClock::duration Aggregator::publishNotified() {
  takeStaleChecks(clock_.now());
  MonoClock::duration wait{0};
  std::size_t kept = 0;
  for (std::size_t i : notified_) {
    SymbolState& s = symbols_[i];
    auto left = publishIfDue(s);
    if (left == MonoClock::duration::zero()) {
      s.notified = false;
    } else {
      notified_[kept++] = i;  // waits out its gap, still marked
      wait = earlier(wait, left);
    }
  }
  notified_.resize(kept);
  return earlier(wait, untilStaleCheck(clock_.now()));
}

void Aggregator::armGap(SymbolState& s, MonoClock::duration left) {
  if (!s.gapTimer || s.gapArmed) return;
  s.gapArmed = true;
  s.gapTimer->expires_after(left);
  s.gapTimer->async_wait([this, &s, running = std::weak_ptr<bool>(running_)](auto ec) {
    if (running.expired()) return;  // run() has ended: the aggregator may be gone
    s.gapArmed = false;
    if (!ec && !ctx_->cancelled()) passNotified();
  });
}

void Aggregator::passNotified() {
  publishNotified();
  armTimer(untilStaleCheck(clock_.now()));
}

// Brings the clock loop's next wake-up forward when a staleness moment falls before it.
void Aggregator::armTimer(MonoClock::duration wait) {
  if (!timer_ || wait == MonoClock::duration::zero()) return;
  auto due = MonoClock::now() + wait;
  if (due < timer_->expiry()) timer_->expires_at(due);  // cancels the wait: the loop re-arms
}

asio::awaitable<Status> Aggregator::passLoop() {
  for (;;) {
    auto [ec] = co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || ctx_->cancelled()) co_return Status{};
    wakePending_ = false;
    passNotified();
  }
}

asio::awaitable<Status> Aggregator::clockLoop() {
  for (;;) {
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx_->cancelled()) co_return Status{};
    auto now = MonoClock::now();
    if (now < timer_->expiry()) continue;  // brought forward by armTimer: wait for the new time
    if (now >= nextTick_) {
      nextTick_ = now + opts_.fallbackTick;
      publishDue();
    } else {
      publishNotified();
    }
    const auto wait = untilStaleCheck(clock_.now());
    auto next = nextTick_;
    if (wait != MonoClock::duration::zero()) next = std::min(next, now + wait);
    timer_->expires_at(next);
  }
}

asio::awaitable<void> Aggregator::run() {
  auto ex = co_await asio::this_coro::executor;
  wake_ = std::make_unique<Wake>(ex, 1);
  wakePending_ = false;
  timer_ = std::make_unique<asio::steady_timer>(ex);
  running_ = std::make_shared<bool>(true);
  for (SymbolState& s : symbols_) s.gapTimer = std::make_unique<asio::steady_timer>(ex);
  // The first pass looks at every symbol at once.
  nextTick_ = MonoClock::now();
  timer_->expires_at(nextTick_);
  auto stop = ctx_->onCancel([this] {
    wake_->close();
    timer_->cancel();
    for (SymbolState& s : symbols_) s.gapTimer->cancel();
  });
  if (!notified_.empty()) wakePending_ = wake_->try_send(boost::system::error_code{});
  (void)co_await firstToEnd(passLoop(), clockLoop());
  stop.release();
  running_.reset();
  for (SymbolState& s : symbols_) {
    s.gapTimer.reset();
    s.gapArmed = false;
  }
  wake_.reset();
  timer_.reset();
}

}  // namespace feed
