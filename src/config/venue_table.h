// The venues this service knows: one row each. Configuration checks names and fills in default
// endpoints from it, and the connector factory switches over its kind, so a venue added here
// without a connector is a compiler warning rather than a name that validates and then fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace feed {

enum class VenueKind { coinbase, binanceFutures };

// The message types each venue's metrics count by name; the last, "other", takes the rest.
inline constexpr std::string_view kCoinbaseMessageKinds[] = {
    "l2update", "heartbeat", "ticker", "match", "last_match", "snapshot", "error", "other"};
inline constexpr std::string_view kBinanceMessageKinds[] = {"depthUpdate", "aggTrade", "24hrTicker",
                                                            "other"};

struct VenueFacts {
  VenueKind kind;
  std::string_view name;     // as written under `venues:` in the configuration
  std::string_view label;    // the prefix of the connector's log lines and its reconnect metric
  std::string_view wsUrl;    // default `ws_url`
  std::string_view restUrl;  // default `rest_url`; empty when the venue needs none
  std::span<const std::string_view> messageKinds;  // most frequent first
};

inline constexpr VenueFacts kVenueTable[] = {
    {VenueKind::coinbase, "coinbase", "coinbase", "wss://ws-feed.exchange.coinbase.com", "",
     kCoinbaseMessageKinds},
    {VenueKind::binanceFutures, "binance_futures", "binance", "wss://fstream.binance.com",
     "https://fapi.binance.com", kBinanceMessageKinds},
};
inline constexpr std::size_t kVenueCount = std::size(kVenueTable);

// Rows are in the order of the kinds, so a kind is its row's index.
constexpr std::size_t indexOf(VenueKind kind) { return static_cast<std::size_t>(kind); }
constexpr const VenueFacts& factsOf(VenueKind kind) { return kVenueTable[indexOf(kind)]; }
static_assert([] {
  for (std::size_t i = 0; i < kVenueCount; ++i)
    if (indexOf(kVenueTable[i].kind) != i) return false;
  return true;
}());

// The row of the venue named exactly name; nullptr for an unknown name.
constexpr const VenueFacts* venueFacts(std::string_view name) {
  for (const auto& v : kVenueTable)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace feed
