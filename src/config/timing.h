// Every fixed time limit and capacity of the service in one place. None of them is a setting:
// each is a trade-off between noticing a dead peer and tolerating a slow one, chosen once.
#pragma once

#include <chrono>
#include <cstddef>

namespace feed {

struct Timing {
  using ms = std::chrono::milliseconds;

  // A venue connection that delivers nothing for this long is dead (both venues send heartbeats
  // or updates several times a second).
  ms venueReadDeadline{30'000};
  // Dialling: name lookup, TCP, proxy, TLS and the websocket upgrade together.
  ms dialLimit{45'000};
  // The Coinbase subscribe message must be taken by the socket within this.
  ms subscribeWrite{5'000};

  // One Binance REST depth snapshot, request to last byte.
  ms snapshotLimit{10'000};
  // Wait before asking for a snapshot again after a failed one (a 429/418 may ask for longer).
  ms snapshotRetry{1'000};
  // Snapshot requests of one connection lifetime in flight at once: a startup with 50 symbols
  // takes about seven round trips instead of 50, and no more than this many requests of ours
  // are ever open at the venue.
  std::size_t snapshotFetchesAtOnce = 8;

  // The hub must acknowledge a connection within this, and take each frame within this.
  ms hubAckDeadline{5'000};
  ms hubWriteDeadline{5'000};

  // After answering a peer's close frame, how long the peer has to end TCP; and how long our own
  // close handshake may take.
  ms closeGrace{1'000};
  ms closeReplyLimit{5'000};

  // A connection attempt that lasted longer than this was a working connection: the reconnect
  // back-off starts over.
  ms longAttempt{10'000};

  // At a stop, an envelope already handed to standard output's writer gets this to finish.
  ms dryFinishLimit{500};

  // Envelopes waiting for the writer; a full queue drops new envelopes rather than holding back
  // a venue.
  std::size_t envelopeQueueCapacity = 2000;
};

inline constexpr Timing kTiming{};

}  // namespace feed
