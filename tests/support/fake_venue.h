// Test doubles for the aggregator's collaborators: a venue whose books are set by the test, a
// strategy with a scripted quote, a clock that moves only when told, and a sink that records
// what connectors report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "async/timer.h"
#include "book/types.h"
#include "composite/strategy.h"
#include "connectors/connector.h"
#include "recording_sink.h"

namespace feed::test {

// A ready view with the given version and levels, last changed at `at`.
BookView bookView(std::uint64_t version, MonoTime at, std::vector<Level> bids,
                  std::vector<Level> asks);

class FakeVenue final : public Connector {
 public:
  explicit FakeVenue(std::string name) : name_(std::move(name)) {}

  // nullopt: the book is not ready.
  void set(const std::string& symbol, std::optional<BookView> view);
  // Moves a book's update time without changing its version (a heartbeat).
  void touch(const std::string& symbol, MonoTime at);

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const override;
  std::optional<BookStamp> bookStamp(std::string_view symbol) const override;
  std::string_view name() const override { return name_; }
  // Reports nothing on its own; waits for the stop like a connector does.
  boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) override;

  mutable int viewsTaken = 0;      // calls of book() that returned a view
  mutable double lastNearBps = 0;  // the band of the last view taken

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::map<std::string, std::optional<BookView>, std::less<>> books_;
};

class FakeStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "fake"; }
  std::optional<Quote> quote(std::span<const VenueView> views,
                             const BookView& merged) const override;

  std::optional<Quote> result = Quote{100.5, 100, 101};
  mutable std::vector<std::vector<std::string>> calls;  // venue names of each call's views
};

class ScriptedClock final : public Clock {
 public:
  MonoTime now() const override { return now_; }
  boost::asio::awaitable<bool> sleepFor(CancelContext& ctx, MonoClock::duration d) override;
  void advance(MonoClock::duration d) { now_ += d; }
  std::vector<std::chrono::milliseconds> waits;

 private:
  MonoTime now_ = MonoTime{} + std::chrono::hours(1);
};

}  // namespace feed::test
