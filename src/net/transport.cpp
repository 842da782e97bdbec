// Opening the byte stream under websockets and HTTP requests: see transport.h.
#include "net/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace feed::net::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "host:port" for CONNECT, with brackets around an IPv6 address.
std::string authority(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Status> connectTo(tcp::socket& sock, const std::string& host,
                                  const std::string& port, std::string_view resolveStep,
                                  std::string_view connectStep, Limiter& lim) {
  HostLookup lookup(sock.get_executor());
  lim.watchLookup(&lookup);
  auto [rec, results] = co_await lookup.resolve(host, port);
  lim.watchLookup(nullptr);
  if (rec || lim.fired()) co_return lim.fail(resolveStep, rec);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  if (cec || lim.fired()) co_return lim.fail(connectStep, cec);
  sock.set_option(tcp::no_delay(true), cec);  // small frames (pongs, subscriptions) go out at once
  co_return Status{};
}

// CONNECT host:port through an HTTP proxy; on success sock carries bytes to and from the server.
asio::awaitable<Status> tunnel(tcp::socket& sock, const Endpoint& ep, const ProxyUrl& proxy,
                               Limiter& lim) {
  const std::string target = authority(ep.host, ep.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (wec || lim.fired()) co_return lim.fail("proxy tunnel", wec);

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful answer to CONNECT has no body: the tunnel follows
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (rec || lim.fired()) co_return lim.fail("proxy tunnel", rec);
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    co_return lim.fail("proxy tunnel", "proxy answered " + std::to_string(res.result_int()) + " " +
                                           std::string(res.reason()));
  }
  // TLS and the websocket upgrade both start with the client speaking, so a proxy that sends
  // more before we do is not a tunnel.
  if (buf.size() != 0)
    co_return lim.fail("proxy tunnel", "unexpected data after the proxy's answer");
  co_return Status{};
}

asio::awaitable<Status> tlsHandshake(TlsStream& tls, const Endpoint& ep, Limiter& lim) {
  // Servers pick their certificate by name; an address is never sent as a name.
  if (!isIpLiteral(ep.host) && SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()) != 1)
    co_return lim.fail("tls handshake", "cannot set the server name");
  boost::system::error_code ec;
  tls.set_verify_mode(ssl::verify_peer, ec);
  // Asio's host check fails without saying why; record the reason so the error names it.
  const int mismatch =
      isIpLiteral(ep.host) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
  auto verify = [check = ssl::host_name_verification(ep.host), mismatch](
                    bool preverified, ssl::verify_context& vc) mutable {
    const bool ok = check(preverified, vc);
    if (preverified && !ok) X509_STORE_CTX_set_error(vc.native_handle(), mismatch);
    return ok;
  };
  if (!ec) tls.set_verify_callback(verify, ec);
  if (ec) co_return lim.fail("tls handshake", ec);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec && !lim.fired()) {
    std::string text = hec.message();
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    co_return lim.fail("tls handshake", text);
  }
  if (hec || lim.fired()) co_return lim.fail("tls handshake", hec);
  co_return Status{};
}

}  // namespace

Limiter::Limiter(const asio::any_io_executor& ex, std::string timeoutText, tcp::socket& sock)
    : timer_(ex), timeoutText_(std::move(timeoutText)), sock_(sock) {}

Limiter::~Limiter() { timer_.cancel(); }

std::shared_ptr<Limiter> Limiter::start(const asio::any_io_executor& ex, CancelContext& ctx,
                                        std::chrono::milliseconds limit, std::string timeoutText,
                                        tcp::socket& sock) {
  auto lim = std::make_shared<Limiter>(ex, std::move(timeoutText), sock);
  std::weak_ptr<Limiter> weak = lim;
  if (limit.count() > 0) {
    lim->timer_.expires_after(limit);
    lim->timer_.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto l = weak.lock()) l->abort(l->timeoutText_);
    });
  }
  // cancel() may run on any thread: the socket is only touched on the executor.
  lim->reg_ = ctx.onCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto l = weak.lock()) l->abort("context canceled");
    });
  });
  return lim;
}

void Limiter::abort(std::string reason) {
  if (finished_ || fired()) return;
  reason_ = std::move(reason);
  if (lookup_) lookup_->cancel();
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void Limiter::finish() {
  finished_ = true;
  timer_.cancel();
  reg_.release();
}

Error Limiter::fail(std::string_view step, const boost::system::error_code& ec) const {
  return fail(step, fired() ? std::string_view(reason_) : std::string_view(ec.message()));
}

Error Limiter::fail(std::string_view step, std::string_view text) const {
  std::string t;
  t.append(step).append(": ").append(fired() ? std::string_view(reason_) : text);
  return Error{std::move(t)};
}

Result<std::unique_ptr<asio::ssl::context>> makeTlsContext() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return Error{"tls setup: cannot require TLS 1.2"};
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{"tls setup: " + ec.message()};
  return ctx;
}

Result<std::optional<ProxyUrl>> chooseProxy(const Endpoint& ep,
                                            const std::optional<std::string>& override) {
  std::string text = override ? *override : proxyFor(ep.secure, ep.host, ep.port, processEnv);
  if (text.empty()) return std::optional<ProxyUrl>{};
  auto p = parseProxyUrl(text);
  if (!p) return wrap("proxy", p.error());
  return std::optional<ProxyUrl>{std::move(*p)};
}

asio::awaitable<Status> openTransport(tcp::socket& sock, TlsStream* tls, const Endpoint& ep,
                                      const std::optional<ProxyUrl>& proxy, bool tunnelToServer,
                                      Limiter& lim) {
  if (proxy) {
    if (auto st = co_await connectTo(sock, proxy->host, proxy->port, "proxy resolve",
                                     "proxy connect", lim);
        !st)
      co_return st;
    if (tunnelToServer) {
      if (auto st = co_await tunnel(sock, ep, *proxy, lim); !st) co_return st;
    }
  } else {
    if (auto st = co_await connectTo(sock, ep.host, ep.port, "resolve", "connect", lim); !st)
      co_return st;
  }
  if (tls) {
    if (auto st = co_await tlsHandshake(*tls, ep, lim); !st) co_return st;
  }
  co_return Status{};
}

}  // namespace feed::net::detail
