// The single consumer of the venues' reports: turns trades into trade envelopes at once and
// decides when each symbol's merged book and composite quote are published.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "book/types.h"
#include "book/venue.h"
#include "composite/strategy.h"
#include "config/config.h"
#include "publish/envelope.h"
#include "util/cancel.h"
#include "util/clock.h"

namespace feed {

class Clock;
class EnvelopeQueue;

class Aggregator final : public Sink {
 public:
  struct Options {
    MonoClock::duration fallbackTick = std::chrono::milliseconds(500);
    Clock* clock = nullptr;  // the real clock when null
  };

  // venues in configuration order (a venue's position is its signature slot); they, the
  // strategy and the envelope queue must outlive the aggregator.
  Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues, const Strategy& strat,
             EnvelopeQueue& envCh);
  Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues, const Strategy& strat,
             EnvelopeQueue& envCh, Options opts);
  ~Aggregator() override;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Sink: called by the venue tasks on the loop thread; never waits. A notification marks its
  // symbol changed and wakes the loop once, however many arrive before it runs.
  void notify(std::string_view symbol) override;
  void trade(const Trade& t) override;
  void volume(std::string_view venue, std::string_view symbol, double vol) override;
  // Between the two, a notification wakes nothing: handled() runs the pass itself. Waking the
  // loop would cost a turn of it and a poll of the kernel per notification.
  void received(MonoTime at) override;
  void handled() override;

  // The publication loop. After notifications it looks at the symbols they named, nothing else;
  // a symbol's own timer brings it when it has waited out its gap, the loop's timer brings the
  // symbols whose books in use go stale (a venue that fell silent changes what is published
  // without any notification), and every fallback tick looks at all symbols. Returns when the
  // context is cancelled.
  boost::asio::awaitable<void> run();

  // One publication attempt. True when at least one venue was fresh and the signature of their
  // versions changed, whatever was then sent.
  bool publish(std::string_view symbol);

  // One pass over every symbol: publishes those due and returns how long until the next one
  // falls due or the next book in use goes stale (zero: neither is coming).
  MonoClock::duration publishDue();

  // One pass over the symbols notified since the last pass and those whose books in use went
  // stale since: publishes those due; the others stay marked. Returns as publishDue does.
  MonoClock::duration publishNotified();

 private:
  struct SymbolState {
    std::string name;
    bool notified = false;
    std::optional<MonoTime> lastPublished;
    std::vector<std::uint64_t> lastSig;  // empty until the first attempt
    // By venue slot: the latest view taken of that venue's book (version 0: none yet), used
    // again for as long as the book keeps that version.
    std::vector<VenueView> views;
    Trade lastTrade;
    std::vector<std::pair<std::string, double>> volumes;  // the latest 24-hour volume per venue
    // The moment of its entry in staleChecks_; MonoTime{}: none.
    MonoTime staleCheckAt{};
    // While run() runs: fires when the gap a marked symbol waits out ends. Armed once per gap
    // and never moved (the gap's end is fixed by the last publication), so arming it costs no
    // cancellation and, unless it is the process's earliest deadline, no system call.
    std::unique_ptr<boost::asio::steady_timer> gapTimer;
    bool gapArmed = false;
  };
  // A symbol (its position) to look at again when the oldest of its books in use goes stale.
  using StaleCheck = std::pair<MonoTime, std::size_t>;
  using StaleChecks =
      std::priority_queue<StaleCheck, std::vector<StaleCheck>, std::greater<StaleCheck>>;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Wake = boost::asio::experimental::channel<void(boost::system::error_code)>;

  SymbolState* find(std::string_view symbol);
  // Publishes s when it is out of its gap; otherwise returns how long it still has to wait.
  MonoClock::duration publishIfDue(SymbolState& s);
  bool sendEnv(EnvelopePtr env);  // false: the queue was full and env is dropped
  void mark(std::size_t index);
  void checkStaleAt(std::size_t index, MonoTime at);
  // Marks the symbols whose checks fell due by now.
  void takeStaleChecks(MonoTime now);
  // The wait until the next check (zero: none).
  MonoClock::duration untilStaleCheck(MonoTime now) const;
  void armTimer(MonoClock::duration wait);
  void armGap(SymbolState& s, MonoClock::duration left);
  // The pass over the notified symbols as the running loop makes it: the clock loop's timer is
  // brought forward for a staleness moment only, gaps having timers of their own.
  void passNotified();
  boost::asio::awaitable<Status> passLoop();
  boost::asio::awaitable<Status> clockLoop();

  CancelPtr ctx_;
  const Config& cfg_;
  std::vector<Venue*> venues_;
  const Strategy& strat_;
  EnvelopeQueue& envCh_;
  Options opts_;
  Clock& clock_;

  std::vector<SymbolState> symbols_;  // configuration order
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
  MonoTime readAt_{};                  // of the venue message being handled
  bool inMessage_ = false;             // between received() and handled()
  bool passDue_ = false;               // a symbol was marked in that time
  std::size_t markedFrom_ = 0;         // notified_'s length when the message began
  std::vector<std::size_t> notified_;  // positions in symbols_, each once
  // At most one live entry per symbol (its staleCheckAt); an entry superseded by an earlier one
  // stays until its time and is then skipped. A staleness moment found with each publication
  // attempt costs the loop nothing until it comes, however many symbols there are.
  StaleChecks staleChecks_;
  std::vector<std::uint64_t> sig_;    // publish's scratch: the versions that count, by slot
  std::vector<VenueView> someViews_;  // publish's scratch: the views when not every venue counts
  // Set while run() runs: the wake-up of the pass loop, and the timer of the clock loop.
  std::unique_ptr<Wake> wake_;
  bool wakePending_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> running_;  // while run() runs: what the gap timers' handlers check first
  MonoClock::time_point nextTick_{};
};

}  // namespace feed
