// The operators' HTTP server on Boost.Beast: see http_server.h. Every connection is one
// coroutine: read one request under the deadline, answer it, close. The server keeps the
// connections in order of arrival, which is what it needs to choose whom to close at the cap.
#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <list>
#include <optional>
#include <tuple>

#include "async/task_group.h"

namespace feed::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection, from its accept to its end. It is listed with the server while it holds a
// place; an eviction takes it off the list and closes its socket, and the coroutine answering it
// ends at its next step.
struct Client {
  enum class Phase {
    request,  // the request has not fully arrived: the first to make room at the cap
    answer,   // the answer is being written, bounded by kClientDeadline: never evicted
    linger,   // answered; what the client still sends is read and dropped
  };
  explicit Client(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  Phase phase = Phase::request;
  bool evicted = false;
  std::list<std::shared_ptr<Client>>::iterator at;  // its place in the list while it has one
};

}  // namespace

struct HttpServer::Impl {
  Impl(const asio::any_io_executor& ex, HttpHandler h) : acceptor(ex), handler(std::move(h)) {}
  tcp::acceptor acceptor;
  HttpHandler handler;
  // The connections holding a place, oldest first; touched on the loop thread only.
  std::list<std::shared_ptr<Client>> clients;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerLimit = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;
using Request = http::request<http::string_body>;

std::string shownEndpoint(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

HttpAnswer plainAnswer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The path a request target names, percent-decoded: from the origin form ("/healthz?x=1") or
// the absolute form ("http://127.0.0.1:9102/healthz", which a server must accept even though
// only proxies are sent it). nullopt for any other form or a malformed escape.
std::optional<std::string> targetPath(std::string_view target) {
  namespace urls = boost::urls;
  if (!target.empty() && target.front() == '/') {
    auto u = urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    return u->path();
  }
  auto u = urls::parse_absolute_uri(target);
  if (!u || !u->has_authority() ||
      (u->scheme_id() != urls::scheme::http && u->scheme_id() != urls::scheme::https))
    return std::nullopt;
  std::string path = u->path();
  if (path.empty()) path = "/";  // "http://host:9102" names the root
  return path;
}

bool getOrHead(http::verb v) { return v == http::verb::get || v == http::verb::head; }

// The answer to a request that was read whole.
HttpAnswer answer(const HttpServer::Impl& impl, const Request& req) {
  if (!getOrHead(req.method())) return plainAnswer(405, "method not allowed: use GET or HEAD\n");
  auto path = targetPath(req.target());
  if (!path) return plainAnswer(400, "bad request target\n");
  return impl.handler(*path);
}

// The answer to a request that could not be read; nullopt when there is nobody to answer (the
// client left, was too slow, or the connection failed).
std::optional<HttpAnswer> readFailure(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return plainAnswer(431, "request too large\n");
  if (ec == http::error::body_limit) return plainAnswer(413, "request too large\n");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::bad_target).category())
    return std::nullopt;
  return plainAnswer(400, "bad request\n");
}

void evict(HttpServer::Impl& impl, std::shared_ptr<Client> c) {
  c->evicted = true;
  impl.clients.erase(c->at);
  c->stream.close();
}

// Frees a place for a newcomer when the server is at its cap; false when none can be freed.
// Waiting for a request costs the server a place and nothing else, so the client that has been
// waiting longest goes first: clients that trickle or say nothing lose their place to whoever
// connects next, a probe among them.
bool makeRoom(HttpServer::Impl& impl) {
  if (impl.clients.size() < HttpServer::kMaxClients) return true;
  for (auto phase : {Client::Phase::request, Client::Phase::linger}) {
    for (const auto& c : impl.clients) {  // oldest first
      if (c->phase == phase) {
        evict(impl, c);
        return true;
      }
    }
  }
  return false;
}

asio::awaitable<void> answerClient(std::shared_ptr<HttpServer::Impl> impl,
                                   std::shared_ptr<Client> c) {
  struct Leave {
    HttpServer::Impl& impl;
    Client& c;
    ~Leave() {
      if (!c.evicted) impl.clients.erase(c.at);
    }
  } leave{*impl, *c};

  beast::tcp_stream& stream = c->stream;
  beast::flat_buffer buf(HttpServer::kMaxRequestBytes);
  http::request_parser<http::string_body> parser;
  parser.header_limit(HttpServer::kMaxRequestBytes);
  parser.body_limit(HttpServer::kMaxRequestBytes);
  // One deadline for the whole request: a client that trickles bytes gains nothing.
  stream.expires_after(HttpServer::kClientDeadline);
  auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
  if (c->evicted) co_return;
  c->phase = Client::Phase::answer;

  std::optional<HttpAnswer> a;
  unsigned version = 11;
  bool allowed = true, head = false;
  if (ec) {
    a = readFailure(ec);
    if (!a) co_return;
  } else {
    const Request& req = parser.get();
    version = req.version();
    allowed = getOrHead(req.method());
    head = req.method() == http::verb::head;
    a = answer(*impl, req);
  }

  http::response<http::string_body> res{static_cast<http::status>(a->status), version};
  res.set(http::field::content_type, a->contentType);
  res.set(http::field::cache_control, "no-store");
  if (!allowed) res.set(http::field::allow, "GET, HEAD");
  res.body() = std::move(a->body);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(HttpServer::kClientDeadline);
  beast::error_code wec;
  if (head) {
    // The head a GET would get, its Content-Length included, and no body.
    http::response<http::empty_body> headOnly{std::move(res.base())};
    std::tie(wec, n) = co_await http::async_write(stream, headOnly, kTuple);
  } else {
    std::tie(wec, n) = co_await http::async_write(stream, res, kTuple);
  }
  if (wec) co_return;
  c->phase = Client::Phase::linger;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // A lingering close: closing with unread input resets the connection, which can destroy the
  // answer before a client that is still sending (an oversized request) has read it.
  stream.expires_after(kLingerLimit);
  std::array<char, 4096> discard;
  for (std::size_t left = kLingerBytes; left > 0;) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(discard), kTuple);
    if (rec) break;
    left -= std::min(left, rn);
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

asio::awaitable<Result<std::unique_ptr<HttpServer>>> HttpServer::listen(std::string host,
                                                                        std::uint16_t port,
                                                                        HttpHandler handler) {
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor, std::move(handler));
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return Error{"listen tcp " + host + ": " + ec.message()};
  tcp::endpoint ep(address, port);
  tcp::acceptor& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  // A restarted feed gets its port back at once, whatever connections of the old one linger.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error{"listen tcp " + shownEndpoint(ep) + ": " + ec.message()};
  co_return std::make_unique<HttpServer>(std::move(impl));
}

std::string HttpServer::localAddress() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : shownEndpoint(ep);
}

asio::awaitable<void> HttpServer::serve(CancelPtr ctx) {
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  // Closing the acceptor ends the pending accept; done on the loop, which owns the acceptor.
  auto stop = ctx->onCancel([impl, ex] {
    asio::post(ex, [impl] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
    });
  });
  for (;;) {
    auto [ec, sock] = co_await impl->acceptor.async_accept(kTuple);
    if (ctx->cancelled() || !impl->acceptor.is_open()) co_return;
    if (ec == asio::error::connection_aborted) continue;  // it left before it was taken
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Placed here, not in the coroutine, so that any number of accepts between two turns of the
    // loop count against the cap.
    if (!makeRoom(*impl)) continue;  // the socket closes as it goes out of scope
    auto c = std::make_shared<Client>(std::move(sock));
    c->at = impl->clients.insert(impl->clients.end(), c);
    asio::co_spawn(ex, answerClient(impl, std::move(c)), rethrowFailure);
  }
}

std::size_t HttpServer::connections() const { return impl_->clients.size(); }

}  // namespace feed::net
