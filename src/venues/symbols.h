// The symbols a venue keeps: one state record per canonical symbol, found by the venue's native
// name without building a string, and the trade checks every venue applies before the
// aggregator sees a trade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "book/book.h"
#include "book/venue.h"
#include "config/config.h"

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
  // The canonical symbol's book as the aggregator reads it (see OrderBook::view); nullopt when
  // there is no such symbol or its book is not ready.
  std::optional<BookView> view(std::string_view canonical, int depth, double nearBps) const {
    const State* s = byCanonical(canonical);
    if (!s) return std::nullopt;
    return s->book.view(depth, nearBps);
  }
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

}  // namespace feed
