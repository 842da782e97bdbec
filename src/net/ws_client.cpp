// Websocket client connections on Boost.Beast: see ws_client.h. Deadlines are our own timers:
// when one passes it drops the socket, which is what a deadline means here (the connection ends).
#include "net/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <tuple>

#include "net/transport.h"
#include "timing.h"
#include "util/text.h"

namespace feed::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::tcp;
using detail::TlsStream;
using std::chrono::milliseconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::size_t kKeptCapacity = 1u << 20;
// Beast runs the close handshake inside a read (reply, then wait for the peer to drop TCP) under
// its own limit (closeReplyLimit); our timers own every other step. Within that, the peer has
// closeGrace to drop TCP once its close frame has come: one that keeps it open would otherwise
// hold the read until the limit or the read deadline, and with it the reconnect and the
// rebuilding of the books; the close is reported either way.

constexpr std::pair<int, std::string_view> kCloseNames[] = {
    {1000, "normal"},
    {1001, "going away"},
    {1002, "protocol error"},
    {1003, "unsupported data"},
    {1005, "no status"},
    {1006, "abnormal closure"},
    {1007, "invalid payload data"},
    {1008, "policy violation"},
    {1009, "message too big"},
    {1010, "mandatory extension missing"},
    {1011, "internal server error"},
    {1012, "service restart"},
    {1013, "try again later"},
};

// The peer's close frame as an error text: "websocket: close 1000 (normal): bye". The reason is
// the peer's own text, quoted when it holds anything a log line should not carry raw.
std::string closeText(const websocket::close_reason& cr) {
  std::string t = "websocket: close " + std::to_string(cr.code);
  for (auto [code, name] : kCloseNames) {
    if (code == cr.code) t.append(" (").append(name).append(")");
  }
  if (!cr.reason.empty())
    t.append(": ").append(printableOrQuoted({cr.reason.data(), cr.reason.size()}));
  return t;
}

template <class Ws>
void configure(Ws& ws, const Headers& extra) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.read_message_max(WsConnection::kMaxMessage);
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    // A caller's header replaces ours of the same name; repeated names are all sent.
    for (const auto& [name, value] : extra) req.erase(name);
    for (const auto& [name, value] : extra) req.insert(name, value);
  }));
}

template <class Ws>
void allowCloseReply(Ws& ws) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = kTiming.closeReplyLimit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// Notices the peer's close frame; pings and pongs are Beast's alone.
template <class Ws, class Impl>
void watchPeerClose(Ws& ws, const std::shared_ptr<Impl>& impl) {
  std::weak_ptr<Impl> weak = impl;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (auto self = weak.lock(); self && kind == websocket::frame_type::close) self->onPeerClose();
  });
}

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  using PlainWs = websocket::stream<tcp::socket>;
  using TlsWs = websocket::stream<TlsStream>;

  explicit Impl(const asio::any_io_executor& e)
      : ex(e), readWatch(e), writeWatch(e), closeTimer(e) {}

  tcp::socket& socket() { return plain ? plain->next_layer() : tls->next_layer().next_layer(); }

  // Drops the network connection; every later operation fails with why.
  void drop(std::string_view why) {
    if (dropped.empty()) dropped = why;
    boost::system::error_code ignored;
    socket().close(ignored);
    readWatch.timer.cancel();
    writeWatch.timer.cancel();
  }

  // The deadline of the reads (or of the writes): a watchdog rather than a timer per operation.
  // Setting and cancelling a timer for every message would cost two timer-queue changes and
  // often a timerfd_settime each; instead an operation only notes when it started, and the
  // timer, once armed, wakes at the earliest time the pending operation could be late: at most
  // once per deadline while messages flow.
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool armed = false;
    bool pending = false;  // an operation under a deadline is in progress
    std::chrono::steady_clock::time_point started;
    milliseconds deadline{0};
  };

  void begin(Watch& w, milliseconds deadline) {
    w.pending = deadline.count() > 0;
    if (!w.pending) return;
    w.started = std::chrono::steady_clock::now();
    w.deadline = deadline;
    if (!w.armed) armWatch(w, w.started + deadline);
  }

  static void end(Watch& w) { w.pending = false; }

  void armWatch(Watch& w, std::chrono::steady_clock::time_point due) {
    w.armed = true;
    w.timer.expires_at(due);
    std::weak_ptr<Impl> weak = shared_from_this();
    w.timer.async_wait([weak, &w](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;  // the connection, and w with it, is gone
      w.armed = false;
      if (ec || !w.pending || !self->dropped.empty()) return;
      auto due = w.started + w.deadline;
      if (std::chrono::steady_clock::now() >= due)
        self->drop(kTimeoutText);
      else
        self->armWatch(w, due);  // a later operation: its own deadline
    });
  }

  // Called by Beast inside a read when the peer's close frame arrives, before the reply goes
  // out. From here the connection ends with the peer's close, whoever ends it.
  void onPeerClose() {
    peerClose = closeText(plain ? plain->reason() : tls->reason());
    closeTimer.expires_after(kTiming.closeGrace);
    std::weak_ptr<Impl> weak = shared_from_this();
    closeTimer.async_wait([weak](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->drop(self->peerClose);
    });
  }

  Error failure(const boost::system::error_code& ec) {
    if (!dropped.empty()) return Error{dropped};
    if (!peerClose.empty()) return Error{peerClose};
    if (ec == websocket::error::closed)
      return Error{closeText(plain ? plain->reason() : tls->reason())};
    return Error{ec.message()};
  }

  // A failed read ends the connection: later reads and writes report what ended it, not
  // Beast's "Operation canceled" for a stream that is already down.
  Error readFailure(const boost::system::error_code& ec) {
    Error e = failure(ec);
    closeTimer.cancel();
    drop(e.text);
    return e;
  }

  asio::awaitable<Status> read(std::string& out, milliseconds deadline) {
    if (!dropped.empty()) co_return Error{dropped};
    // The buffer keeps its capacity from message to message, but not that of an outsized one.
    if (out.capacity() > kKeptCapacity)
      std::string().swap(out);
    else
      out.clear();
    auto buf = asio::dynamic_buffer(out, kMaxMessage);
    begin(readWatch, deadline);
    std::tuple<boost::system::error_code, std::size_t> r;
    if (plain)
      r = co_await plain->async_read(buf, kTuple);
    else
      r = co_await tls->async_read(buf, kTuple);
    end(readWatch);
    if (out.capacity() < out.size() + kPadding) out.reserve(out.size() + kPadding);
    if (auto ec = std::get<0>(r)) co_return readFailure(ec);
    co_return Status{};
  }

  asio::awaitable<Status> write(std::string_view text, milliseconds deadline) {
    if (!dropped.empty()) co_return Error{dropped};
    begin(writeWatch, deadline);
    std::tuple<boost::system::error_code, std::size_t> r;
    if (plain) {
      plain->text(true);
      r = co_await plain->async_write(asio::buffer(text.data(), text.size()), kTuple);
    } else {
      tls->text(true);
      r = co_await tls->async_write(asio::buffer(text.data(), text.size()), kTuple);
    }
    end(writeWatch);
    if (auto ec = std::get<0>(r)) co_return failure(ec);
    co_return Status{};
  }

  asio::any_io_executor ex;
  std::unique_ptr<asio::ssl::context> tlsCtx;  // declared before tls: outlives the TLS stream
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  Watch readWatch, writeWatch;
  asio::steady_timer closeTimer;  // the peer's grace after its close frame
  std::string dropped;    // why the connection ended, once it has
  std::string peerClose;  // the peer's close frame as an error text, once it came
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() { close(); }

void WsConnection::close() {
  asio::dispatch(impl_->ex, [self = impl_] { self->drop(kClosedText); });
}

asio::awaitable<Status> WsConnection::read(std::string& out, milliseconds deadline) {
  auto self = impl_;  // keeps the connection alive even if this object goes first
  co_return co_await self->read(out, deadline);
}

asio::awaitable<Status> WsConnection::writeText(std::string_view text, milliseconds deadline) {
  auto self = impl_;
  co_return co_await self->write(text, deadline);
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::dial(
    CancelContext& ctx, std::string_view url, const Headers& extra,
    std::optional<std::string> proxy) {
  // The names are the caller's own; the values may come from outside (a configured key, an id
  // the hub handed out), and the values themselves stay out of the error text.
  for (const auto& [name, value] : extra) {
    if (value.find_first_of("\r\n", 0, 3) != std::string::npos)
      co_return Error{"invalid value for header " + name};
  }
  auto ex = co_await asio::this_coro::executor;
  auto ep = parseEndpoint(url, /*websocket=*/true);
  if (!ep) co_return ep.error();
  auto px = detail::chooseProxy(*ep, proxy);
  if (!px) co_return px.error();

  auto impl = std::make_shared<Impl>(ex);
  if (ep->secure) {
    auto tlsCtx = detail::makeTlsContext();
    if (!tlsCtx) co_return tlsCtx.error();
    impl->tlsCtx = std::move(*tlsCtx);
    impl->tls.emplace(ex, *impl->tlsCtx);
  } else {
    impl->plain.emplace(ex);
  }
  auto lim =
      detail::Limiter::start(ex, ctx, kTiming.dialLimit, std::string(kTimeoutText), impl->socket());
  auto st =
      co_await detail::openTransport(impl->socket(), impl->tls ? &impl->tls->next_layer() : nullptr,
                                     *ep, *px, /*tunnel=*/true, *lim);
  if (!st) co_return st.error();

  websocket::response_type res;
  boost::system::error_code ec;
  if (impl->plain) {
    configure(*impl->plain, extra);
    std::tie(ec) = co_await impl->plain->async_handshake(res, ep->hostHeader, ep->target, kTuple);
  } else {
    configure(*impl->tls, extra);
    std::tie(ec) = co_await impl->tls->async_handshake(res, ep->hostHeader, ep->target, kTuple);
  }
  if (ec == websocket::error::upgrade_declined && !lim->fired()) {
    const int status = res.result_int();
    Error refused =
        lim->fail("websocket upgrade", "bad handshake: HTTP status " + std::to_string(status) +
                                           " " + std::string(res.reason()));
    refused.httpStatus = status;
    co_return refused;
  }
  if (ec || lim->fired()) co_return lim->fail("websocket upgrade", ec);
  lim->finish();
  if (impl->plain) {
    allowCloseReply(*impl->plain);
    watchPeerClose(*impl->plain, impl);
  } else {
    allowCloseReply(*impl->tls);
    watchPeerClose(*impl->tls, impl);
  }

  co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

}  // namespace feed::net
