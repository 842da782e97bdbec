// The byte stream under a websocket or an HTTP request: resolve, TCP connect, proxy CONNECT
// tunnel, TLS with certificate and host-name checks. Shared by ws_client.cpp and http_client.cpp
// only; nothing outside src/net includes this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/host_lookup.h"
#include "net/proxy.h"
#include "util/cancel.h"
#include "util/result.h"

namespace feed::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Bounds one dial or request by a time limit and a cancellation context. When either ends it,
// the socket is closed (and a pending lookup abandoned), so whichever step is in progress fails
// at once; fail() then names the reason instead of the socket's own error. It is the only
// deadline owner during the steps it covers.
class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  static std::shared_ptr<Limiter> start(const asio::any_io_executor& ex, CancelContext& ctx,
                                        std::chrono::milliseconds limit, std::string timeoutText,
                                        tcp::socket& sock);
  Limiter(const asio::any_io_executor& ex, std::string timeoutText, tcp::socket& sock);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  void watchLookup(HostLookup* l) { lookup_ = l; }
  bool fired() const { return !reason_.empty(); }
  // "step: reason" once fired, else "step: <ec's message>".
  Error fail(std::string_view step, const boost::system::error_code& ec) const;
  Error fail(std::string_view step, std::string_view text) const;
  // The steps are done: a later expiry or cancellation leaves the connection alone.
  void finish();

 private:
  void abort(std::string reason);

  asio::steady_timer timer_;
  std::string timeoutText_;
  tcp::socket& sock_;
  HostLookup* lookup_ = nullptr;
  std::string reason_;
  bool finished_ = false;
  CancelContext::Registration reg_;
};

// A client TLS context: TLS 1.2 or newer, peers verified against the system's trusted roots
// (which honour SSL_CERT_FILE and SSL_CERT_DIR). One per dial, so the roots are read afresh.
Result<std::unique_ptr<asio::ssl::context>> makeTlsContext();

// Which proxy a connection to ep uses: override when given ("" for none), else the environment.
Result<std::optional<ProxyUrl>> chooseProxy(const Endpoint& ep,
                                            const std::optional<std::string>& override);

// Connects sock to ep's server, through proxy when given, and when tls is given performs the TLS
// handshake on it (tls must wrap sock). tunnel false (plain HTTP through a proxy) leaves sock
// connected to the proxy itself. Errors carry their step: "resolve: ...", "connect: ...",
// "proxy connect: ...", "proxy tunnel: ...", "tls handshake: ...".
asio::awaitable<Status> openTransport(tcp::socket& sock, TlsStream* tls, const Endpoint& ep,
                                      const std::optional<ProxyUrl>& proxy, bool tunnel,
                                      Limiter& lim);

}  // namespace feed::net::detail
