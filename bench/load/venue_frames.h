// What the load tool's venues send: Binance combined-stream events and REST depth bodies,
// Coinbase feed messages, each as text, and the websocket framing that carries them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "synth_book.h"

namespace feedload {

// One symbol of the run, named for both venues.
struct SymbolNames {
  std::string canonical;      // SYM7-USD
  std::string binance;        // SYM7USDT
  std::string binanceStream;  // sym7usdt
  std::string coinbase;       // SYM7-USD
};

SymbolNames symbolNames(int index);

// Binance: a "depthUpdate" with update IDs U..u following pu.
void appendBinanceDiff(std::string& out, const SymbolNames& s, std::int64_t firstId,
                       std::int64_t finalId, std::int64_t prevId,
                       const std::vector<LevelChange>& changes, std::int64_t nowMs);
void appendBinanceTrade(std::string& out, const SymbolNames& s, std::int64_t aggId,
                        std::int64_t priceTicks, std::int64_t sizeLots, bool buyerMaker,
                        std::int64_t nowMs);
// A "24hrTicker": the service reads only its volume, but it keeps the market connection, which
// may carry nothing else in a run, inside the service's read deadline.
void appendBinanceTicker(std::string& out, const SymbolNames& s, std::int64_t nowMs);
// The REST depth body: every level of the book, lastUpdateId as given.
std::string binanceDepthBody(const SynthBook& book, std::int64_t lastUpdateId, std::int64_t nowMs);

// Coinbase: "snapshot", "l2update" and "match" messages.
std::string coinbaseSnapshot(const SymbolNames& s, const SynthBook& book);
void appendCoinbaseUpdate(std::string& out, const SymbolNames& s,
                          const std::vector<LevelChange>& changes, std::string_view time);
void appendCoinbaseMatch(std::string& out, const SymbolNames& s, std::int64_t tradeId,
                         std::int64_t priceTicks, std::int64_t sizeLots, bool makerBuys,
                         std::string_view time);
// RFC 3339 UTC time with microseconds, as Coinbase writes it.
std::string coinbaseTime(std::int64_t unixNanos);

// Appends one unmasked server-to-client text frame around text.
void appendWsFrame(std::string& out, std::string_view text);

}  // namespace feedload
