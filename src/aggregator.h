// The single consumer of the venues' reports: turns trades into trade envelopes at once and
// decides when each symbol's merged book and composite quote are published.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "envelope.h"
#include "strategy.h"
#include "types.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "venue.h"

namespace feed {

template <class T>
class BoundedQueue;
class Clock;

class Aggregator final : public Sink {
 public:
  struct Options {
    MonoClock::duration fallbackTick = std::chrono::milliseconds(500);
    Clock* clock = nullptr;  // the real clock when null
  };

  // venues in configuration order (a venue's position is its signature slot); they, the
  // strategy and the envelope queue must outlive the aggregator. Creates the notify queue.
  Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues, const Strategy& strat,
             BoundedQueue<EnvelopePtr>& envCh);
  Aggregator(CancelPtr ctx, const Config& cfg, std::vector<Venue*> venues, const Strategy& strat,
             BoundedQueue<EnvelopePtr>& envCh, Options opts);
  ~Aggregator() override;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Sink: called by the venue tasks on the loop thread; never waits.
  void notify(std::string_view symbol) override;
  void trade(const Trade& t) override;
  void volume(std::string_view venue, std::string_view symbol, double vol) override;

  // The publication loop: wakes on a notification, its own gap timer or the fallback tick and
  // publishes every symbol that is due. Returns when the context is cancelled.
  boost::asio::awaitable<void> run();

  // One publication attempt. True when at least one venue was fresh and the signature of their
  // versions changed, whatever was then sent.
  bool publish(std::string_view symbol);

  // One pass of the loop over every symbol: publishes those due and returns how long until the
  // next one falls due (zero: none is waiting out its gap).
  MonoClock::duration publishDue();

 private:
  struct Token {};
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using BySymbol = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  void sendEnv(EnvelopePtr env);

  CancelPtr ctx_;
  const Config& cfg_;
  std::vector<Venue*> venues_;
  const Strategy& strat_;
  BoundedQueue<EnvelopePtr>& envCh_;
  std::unique_ptr<BoundedQueue<Token>> notify_;
  Options opts_;
  Clock& clock_;

  BySymbol<Trade> lastTrade_;
  BySymbol<BySymbol<double>> volume_;
  BySymbol<std::vector<std::uint64_t>> lastSig_;
  BySymbol<MonoTime> last_;  // last publication per symbol
};

}  // namespace feed
