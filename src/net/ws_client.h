// A websocket client connection (ws and wss): dial with extra headers through the environment's
// proxy, read whole messages and write text messages under deadlines, close at once. One reader
// and one writer may work at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace feed::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The time limits of one connection, chosen by its owner (the service passes its Timing); the
// defaults serve tools and tests.
struct WsLimits {
  std::chrono::milliseconds dial{45'000};  // resolve, connect, proxy, TLS and upgrade together
  // After answering the peer's close frame, how long the peer has to end TCP.
  std::chrono::milliseconds closeGrace{1'000};
};

class WsConnection {
 public:
  static constexpr std::size_t kMaxMessage = 64u << 20;

  // The whole opening (resolve, connect, proxy tunnel, TLS, upgrade) is bounded by
  // limits.dial and by ctx. proxy: nullopt takes it from the environment (see proxy.h); a
  // URL or "" (none) overrides that. No compression is offered, and an answer naming an
  // extension or subprotocol the request did not offer fails the dial. A header value holding
  // CR, LF or NUL is refused before anything is sent: it would forge further request lines.
  // Errors: "resolve: ...", "tls handshake: ...", "websocket upgrade: ...". A refused upgrade
  // fails as soon as its status is in, with the start of its body (what arrived of the first
  // 4 KiB within a second) as the reason, "websocket upgrade: bad handshake: HTTP status 409
  // Conflict: name taken", and carries the status in Error::httpStatus.
  static boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> dial(
      CancelContext& ctx, std::string_view url, const Headers& extra,
      std::optional<std::string> proxy = std::nullopt, WsLimits limits = {});

  // One whole message, text or binary, into out (its capacity is reused). Afterwards
  // out.capacity() >= out.size() + kPadding, so the text can be parsed in place. Pings are
  // answered and a close frame is answered, which ends the read with an error within about a
  // second, whether or not the peer then drops TCP. deadline 0: none.
  // After a failure, a passed deadline included, the connection is unusable, and later reads and
  // writes fail with the same text. A server that breaks the protocol (a frame no server may
  // send, a text that is not UTF-8, a message above kMaxMessage) is sent a close frame with the
  // code for it (1002, 1007, 1009) before the connection drops; the read's error is the frame
  // layer's. Error texts: "i/o timeout" (a deadline passed), "use of
  // closed network connection" (after close()), "websocket: close 1001 (going away): reason"
  // (the peer's close frame; the reason quoted if it is not printable), else the socket's.
  static constexpr std::size_t kPadding = 64;
  boost::asio::awaitable<Status> read(std::string& out, std::chrono::milliseconds deadline);
  // After a read that succeeded: its message came in binary frames, not text.
  bool lastMessageBinary() const;
  // When the last read from the socket returned data: that of the message read() handed out
  // last, or of its last part, whether it came in that read or an earlier one.
  std::chrono::steady_clock::time_point lastReadAt() const;
  boost::asio::awaitable<Status> writeText(std::string_view text,
                                           std::chrono::milliseconds deadline);
  // Each text its own message, all of them in one write: one system call where the socket takes
  // them. Fails as writeText; on a failure the peer may have got any part of them.
  boost::asio::awaitable<Status> writeTexts(std::span<const std::string> texts,
                                            std::chrono::milliseconds deadline);

  // Drops the network connection at once, with no closing handshake; pending and later reads and
  // writes fail. Safe from another task, any number of times. A connection that already failed
  // for a protocol error still gets its close frame out first (within kTiming.closeGrace).
  void close();

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;  // shared with operations in flight, which may outlive this object
};

}  // namespace feed::net
