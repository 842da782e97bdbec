// One-shot HTTP GET on Boost.Beast: see http_client.h.
#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <tuple>

#include "net/transport.h"
#include "util/text.h"

namespace feed::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::tcp;
using detail::TlsStream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The URL as errors show it: a password in it is masked.
std::string shownUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream,
                                               const http::request<http::empty_body>& req,
                                               detail::Limiter& lim, BodyFor bodyFor) {
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec || lim.fired()) co_return lim.fail("write request", wec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxHttpBody);
  HttpResponse out;
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  if (hec || lim.fired()) co_return lim.fail("read response", hec);
  out.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end())
    out.retryAfter = std::string(it->value());
  if (bodyFor == BodyFor::status200 && out.status != 200) co_return out;

  auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
  // A TLS server that ends a body delimited by the end of the connection without a TLS goodbye.
  if (rec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done())
    parser.put_eof(rec);
  if (rec || lim.fired()) co_return lim.fail("read response", rec);

  out.body = std::move(parser.get().body());
  co_return out;
}

asio::awaitable<Result<HttpResponse>> get(CancelContext& ctx, std::string_view url,
                                          std::chrono::milliseconds limit,
                                          const std::optional<std::string>& proxy,
                                          BodyFor bodyFor) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = parseEndpoint(url, /*websocket=*/false);
  if (!ep) co_return ep.error();
  auto px = detail::chooseProxy(*ep, proxy);
  if (!px) co_return px.error();

  std::unique_ptr<asio::ssl::context> tlsCtx;
  std::optional<TlsStream> tls;
  std::optional<tcp::socket> plain;
  if (ep->secure) {
    auto c = detail::makeTlsContext();
    if (!c) co_return c.error();
    tlsCtx = std::move(*c);
    tls.emplace(ex, *tlsCtx);
  } else {
    plain.emplace(ex);
  }
  tcp::socket& sock = tls ? tls->next_layer() : *plain;
  auto lim = detail::Limiter::start(
      ex, ctx, limit, "time limit of " + std::to_string(limit.count()) + "ms exceeded", sock);
  // Plain HTTP through a proxy is sent to the proxy in absolute form; HTTPS goes through a tunnel.
  const bool viaProxyDirectly = *px && !ep->secure;
  auto st = co_await detail::openTransport(sock, tls ? &*tls : nullptr, *ep, *px, !viaProxyDirectly,
                                           *lim);
  if (!st) co_return st.error();

  http::request<http::empty_body> req{http::verb::get, ep->target, 11};
  req.set(http::field::host, ep->hostHeader);
  req.set(http::field::user_agent, "feed");
  if (viaProxyDirectly) {
    req.target("http://" + ep->hostHeader + ep->target);
    if (!(*px)->authorization.empty())
      req.set(http::field::proxy_authorization, (*px)->authorization);
  }
  // Not one ?: expression: g++ 12 mishandles the temporaries of a co_await inside one.
  if (tls) {
    auto res = co_await exchange(*tls, req, *lim, bodyFor);
    lim->finish();
    co_return res;
  }
  auto res = co_await exchange(*plain, req, *lim, bodyFor);
  lim->finish();
  co_return res;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> httpGet(CancelContext& ctx, std::string_view url,
                                              std::chrono::milliseconds limit,
                                              std::optional<std::string> proxy, BodyFor bodyFor) {
  auto res = co_await get(ctx, url, limit, proxy, bodyFor);
  if (!res) co_return wrap("Get " + quote(shownUrl(url)), res.error());
  co_return res;
}

}  // namespace feed::net
