// What every venue connector shares: its row of the venue table, one state record per canonical
// symbol found by the venue's native name without building a string, the book look-up, trade
// reporting and the run under the reconnect loop. A connector adds its decoding, its connection
// lifetime and, when it needs one, more state per symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "book.h"
#include "config.h"
#include "util/cancel.h"
#include "venue.h"
#include "venue_table.h"

namespace feed {

// Hashes std::string and std::string_view alike, so a map keyed by std::string is searched with
// a view of the message being read.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One canonical symbol as a connector keeps it. Address-stable: it is never moved once built.
struct SymbolState {
  SymbolState(std::string canonicalName, std::string nativeName)
      : canonical(std::move(canonicalName)), native(std::move(nativeName)) {}
  SymbolState(const SymbolState&) = delete;
  SymbolState& operator=(const SymbolState&) = delete;

  const std::string canonical;
  const std::string native;  // exactly as configured; empty when none is
  OrderBook book;
};

// A record (State: SymbolState or a connector's extension of it) for every canonical symbol of
// the top-level list, and the routes from native symbols (as the venue writes them in its
// messages) to the records that receive their events. When two canonical symbols share a native
// one, the later in the list wins the route; the earlier keeps a book nothing fills. A symbol
// without a native name gets no route (validation rejects that; skipping it keeps an
// unvalidated configuration from routing every unnamed product to it).
template <class State>
class SymbolTable {
 public:
  // routeKey: the native symbol as configured -> as it appears in the venue's messages.
  template <class RouteKey>
  SymbolTable(const Config& cfg, const VenueConfig& vc, RouteKey routeKey) {
    for (const auto& sym : cfg.symbols) {
      auto native = vc.symbols.find(sym);
      const bool named = native != vc.symbols.end() && !native->second.empty();
      auto [record, fresh] = records_.try_emplace(sym, sym, named ? native->second : std::string());
      if (named) routes_[routeKey(native->second)] = &record->second;
    }
  }
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  State* byCanonical(std::string_view canonical) { return find(records_, canonical); }
  const State* byCanonical(std::string_view canonical) const { return find(records_, canonical); }
  State* byNative(std::string_view routeKey) const {
    auto it = routes_.find(routeKey);
    return it == routes_.end() ? nullptr : it->second;
  }

  // Every record, routed or not.
  TextMap<State>& records() { return records_; }
  // Route key -> record: the symbols whose events this venue delivers.
  const TextMap<State*>& routes() const { return routes_; }

 private:
  template <class Map>
  static auto find(Map& m, std::string_view key) -> decltype(&m.begin()->second) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }

  TextMap<State> records_;
  TextMap<State*> routes_;
};

// A trade as the venue reported it; the texts are checked and converted by reportTrade.
struct TradeFields {
  std::string_view price, size;
  std::int64_t id = 0;
  std::string_view takerSide;  // "buy" or "sell"
  std::int64_t ts = 0;         // Unix nanoseconds
};

// Hands the trade to the sink unless its price or size is not a positive decimal.
void reportTrade(Sink& sink, std::string_view venue, const std::string& symbol,
                 const TradeFields& f);

// Cancels a context when the scope ends, however it ends: a connection lifetime's resources
// (sockets closed by the context's callbacks) never outlive the task that used them.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelContext& ctx) : ctx_(ctx) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_.cancel(); }

 private:
  CancelContext& ctx_;
};

template <class State>
class Connector : public Venue {
 public:
  std::string_view name() const final { return vc_.name; }

  std::optional<BookView> book(std::string_view symbol, int depth, double nearBps) const final {
    const State* s = symbols_.byCanonical(symbol);
    if (!s) return std::nullopt;
    return s->book.view(depth, nearBps);
  }

  std::optional<BookStamp> bookStamp(std::string_view symbol) const final {
    const State* s = symbols_.byCanonical(symbol);
    if (!s || !s->book.ready()) return std::nullopt;
    return BookStamp{s->book.version(), s->book.updated()};
  }

  boost::asio::awaitable<void> run(CancelPtr ctx, Sink& sink) final {
    co_await runWithBackoff(ctx, cfg_, facts_.label,
                            [this, &sink](CancelPtr c) { return connect(std::move(c), sink); });
  }

  // One connection lifetime, from dial to its first error; it never ends without one.
  virtual boost::asio::awaitable<Status> connect(CancelPtr ctx, Sink& sink) = 0;

 protected:
  template <class RouteKey>
  Connector(const Config& cfg, VenueConfig vc, VenueKind kind, RouteKey routeKey)
      : cfg_(cfg), vc_(std::move(vc)), facts_(factsOf(kind)), symbols_(cfg, vc_, routeKey) {}

  void reportTrade(Sink& sink, const State& s, const TradeFields& f) const {
    feed::reportTrade(sink, vc_.name, s.canonical, f);
  }

  const Config& cfg_;
  const VenueConfig vc_;
  const VenueFacts& facts_;
  SymbolTable<State> symbols_;

 private:
  static const VenueFacts& factsOf(VenueKind kind) {
    for (const auto& v : kVenueTable)
      if (v.kind == kind) return v;
    return kVenueTable[0];  // every kind has its row
  }
};

}  // namespace feed
