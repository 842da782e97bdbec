// Replay of a recording through the service: see replay.h.
#include "app/replay.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async/timer.h"
#include "record/recording.h"
#include "util/clock.h"
#include "util/log.h"
#include "writers/envelope_queue.h"

namespace feed {

namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

// The aggregator's clock loop, stepped in replay time: the same passes at the same moments as
// its timer brings them live (the fallback tick over every symbol, and the end of a marked
// symbol's gap), and a pass over the notified symbols after each record, as its wake-up brings
// live.
class ReplaySchedule {
 public:
  explicit ReplaySchedule(Aggregator& agg) : agg_(agg) {}

  // Runs every pass due up to t, each at its own time.
  void advanceTo(MonoTime t) {
    if (!started_) {
      started_ = true;
      nextTick_ = timerAt_ = t;  // the first pass looks at every symbol at once
    }
    while (timerAt_ <= t) {
      const MonoTime now = timerAt_;
      setReplayTime(now.time_since_epoch().count());
      MonoClock::duration wait;
      if (now >= nextTick_) {
        nextTick_ = now + kTick;
        wait = agg_.publishDue();
      } else {
        wait = agg_.publishNotified();
      }
      timerAt_ = nextTick_;
      if (wait != MonoClock::duration::zero()) timerAt_ = std::min(timerAt_, now + wait);
    }
  }

  // The pass after a record handled at t.
  void afterRecord(MonoTime t) {
    const auto wait = agg_.publishNotified();
    if (wait != MonoClock::duration::zero()) timerAt_ = std::min(timerAt_, t + wait);
  }

 private:
  static constexpr MonoClock::duration kTick = Aggregator::Options{}.fallbackTick;
  Aggregator& agg_;
  bool started_ = false;
  MonoTime nextTick_{}, timerAt_{};
};

// Room the writer keeps in the queue: above it, the replay waits for the writer.
std::size_t highWater(const EnvelopeQueue& q) { return std::max<std::size_t>(1, q.capacity() / 2); }

}  // namespace

asio::awaitable<Status> replayRecording(CancelContext& ctx, const ReplayOptions& opts,
                                        const std::vector<Connector*>& venues, Aggregator& agg,
                                        EnvelopeQueue& envCh) {
  auto merged = record::MergedReader::open(opts.files);
  if (!merged) co_return wrap("replay", merged.error());
  ReplaySchedule schedule(agg);
  record::Record r;
  std::uint64_t records = 0, skipped = 0, bad = 0;
  std::int64_t first = 0, last = 0;
  const auto started = MonoClock::now();
  for (;;) {
    if (ctx.cancelled()) co_return Status{};
    auto got = merged->next(r);
    if (!got) {
      ++bad;
      log::logf("replay: {}", got.error().text);
      continue;
    }
    if (!*got) break;
    if (records == 0) first = r.recvNanos;
    last = std::max(last, r.recvNanos);
    ++records;
    const MonoTime t{nanoseconds(r.recvNanos)};
    if (opts.speed > 0) {
      const auto due = started + std::chrono::duration_cast<MonoClock::duration>(
                                     nanoseconds(r.recvNanos - first) / opts.speed);
      if (due > MonoClock::now() && !co_await sleepFor(ctx, due - MonoClock::now()))
        co_return Status{};
    }
    schedule.advanceTo(t);
    setReplayTime(r.recvNanos);
    auto venue = std::find_if(venues.begin(), venues.end(),
                              [&](Connector* v) { return v->name() == r.venue; });
    if (venue == venues.end()) {
      ++skipped;
      continue;
    }
    (*venue)->replay(r, agg);
    schedule.afterRecord(t);
    while (envCh.size() >= highWater(envCh)) {
      if (!co_await sleepFor(ctx, std::chrono::microseconds(200))) co_return Status{};
    }
  }
  // The passes that come due within the recording's last moment.
  schedule.advanceTo(MonoTime(nanoseconds(last)));
  while (envCh.size() > 0) {
    if (!co_await sleepFor(ctx, std::chrono::microseconds(200))) co_return Status{};
  }
  for (const auto& f : merged->truncatedFiles())
    log::logf("replay: {} ends early (cut off while it was written)", f);
  log::logf(
      "replay: done — {} records over {:.3f}s of recording in {:.3f}s ({} of venues not "
      "configured, {} unreadable)",
      records, static_cast<double>(last - first) / 1e9,
      std::chrono::duration<double>(MonoClock::now() - started).count(), skipped, bad);
  co_return Status{};
}

}  // namespace feed
