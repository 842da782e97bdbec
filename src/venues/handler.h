// The contract every venue's message handler keeps: it owns the venue's symbols and books, turns
// one message into book changes and sink reports, and tells its connection what the message
// asks of it. Handlers do no I/O, so the unit tests drive them message by message; a connector
// (connectors/) owns one and carries out what it asks.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "book/venue.h"
#include "util/result.h"

namespace feed {

// What one message asks of the connection beyond what went to the sink.
struct Handled {
  // An error ends the connection: the venue reported one, or a book is known wrong and only a
  // new connection repairs it.
  Status status;
  // Non-empty: this canonical symbol's book needs a (new) snapshot.
  std::string_view fetch;
};

template <class H>
concept VenueHandler = requires(H h, const H& ch, std::string& message, Sink& sink,
                                std::string_view symbol) {
  typename H::State;  // SymbolState or an extension of it
  // Applies one message; the buffer may be padded in place for the parser.
  { h.handle(message, sink) } -> std::same_as<Handled>;
  // The canonical symbol's record; nullptr when it has none.
  { ch.state(symbol) } -> std::same_as<const typename H::State*>;
  // Its book as the aggregator reads it; nullopt when there is none or it is not ready.
  { ch.view(symbol, 40, 25.0) } -> std::same_as<std::optional<BookView>>;
};

}  // namespace feed
