// The floor: the least a client can spend on the paced scenario's traffic. One epoll loop reads
// the same websocket connections as the service (the two Binance streams, Coinbase) with 64 KiB
// reads, counts the frames by their heads and parses nothing. A frame whose first bytes name a
// trade is written back to the hub as it came, so the tool measures a trade's round trip through
// the floor exactly as it does through the service. Run as a child process of the tool
// (`feedload --floor-client PORT VENUES`), pinned and measured like the service.
#pragma once

#include <cstdint>
#include <string>

namespace feedload {

// Connects to the tool's server on 127.0.0.1:port (venues: binance, coinbase or both) and
// reads until SIGTERM or a connection ends. Returns the process's exit status.
int runFloorClient(std::uint16_t port, const std::string& venues);

// The trade id ("binance_futures:ID", "coinbase:ID") of a venue's trade message as the floor
// hands it back; empty for any other message.
std::string floorTradeId(std::string_view message);

}  // namespace feedload
