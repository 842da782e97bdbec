// Websocket client connections: see ws_client.h. Beast serialises the upgrade request and parses
// the answer; the frames are our own (ws_protocol.h), so that one read from the socket takes
// every frame that has arrived and one write carries several messages. Deadlines are watchdog
// timers: when one passes it drops the socket, which is what a deadline means here (the
// connection ends).
#include "net/ws_client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <tuple>
#include <utility>

#include "net/transport.h"
#include "net/ws_protocol.h"
#include "util/text.h"

namespace feed::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using beast::websocket::error;
using boost::system::error_code;
using detail::tcp;
using detail::TlsStream;
using std::chrono::milliseconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::size_t kKeptCapacity = 1u << 20;
constexpr std::size_t kMaxUpgradeBody = 64u << 10;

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
std::string closeText(const ws::ClosePayload& cp) {
  std::string t = "websocket: close " + std::to_string(cp.code);
  for (auto [code, name] : kCloseNames) {
    if (code == cp.code) t.append(" (").append(name).append(")");
  }
  if (!cp.reason.empty()) t.append(": ").append(printableOrQuoted(cp.reason));
  return t;
}

// The upgrade request: ours, then the caller's headers, a caller's header replacing ours of the
// same name (repeated names are all sent). No compression is offered.
http::request<http::empty_body> upgradeRequest(const Endpoint& ep, const std::string& key,
                                               const Headers& extra) {
  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  req.set(http::field::host, ep.hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  for (const auto& [name, value] : extra) req.erase(name);
  for (const auto& [name, value] : extra) req.insert(name, value);
  return req;
}

// What is wrong with a 101 answer, if anything.
error_code checkUpgrade(const http::response<http::string_body>& res, const std::string& key) {
  if (res.version() != 11) return error::bad_http_version;
  auto upgrade = res[http::field::upgrade];
  if (upgrade.empty()) return error::no_upgrade;
  if (!http::token_list{upgrade}.exists("websocket")) return error::no_upgrade_websocket;
  auto connection = res[http::field::connection];
  if (connection.empty()) return error::no_connection;
  if (!http::token_list{connection}.exists("upgrade")) return error::no_connection_upgrade;
  auto accept = res[http::field::sec_websocket_accept];
  if (accept.empty()) return error::no_sec_accept;
  if (accept != ws::acceptFor(key)) return error::bad_sec_accept;
  return {};
}

// Sends the upgrade request and reads the answer; bytes behind the answer stay in buf.
template <class Stream>
asio::awaitable<error_code> exchangeUpgrade(Stream& stream,
                                            const http::request<http::empty_body>& req,
                                            beast::flat_buffer& buf,
                                            http::response_parser<http::string_body>& parser) {
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return wec;
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
  co_return rec;
}

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const asio::any_io_executor& e)
      : ex(e), readWatch(e), writeWatch(e), closeTimer(e), writeIdle(e) {}

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  WsLimits limits;

  template <class Buffers, class Token>
  auto writeAll(const Buffers& b, Token&& token) {
    if (plain) return asio::async_write(*plain, b, std::forward<Token>(token));
    return asio::async_write(*tls, b, std::forward<Token>(token));
  }

  // Drops the network connection; every later operation fails with why.
  void drop(std::string_view why, ErrorKind kind = ErrorKind::other) {
    if (dropped.empty()) {
      dropped = why;
      droppedKind = kind;
    }
    error_code ignored;
    socket().close(ignored);
    readWatch.timer.cancel();
    writeWatch.timer.cancel();
    writeIdle.cancel();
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
    w.timer.async_wait([weak, &w](error_code ec) {
      auto self = weak.lock();
      if (!self) return;  // the connection, and w with it, is gone
      w.armed = false;
      if (ec || !w.pending || !self->dropped.empty()) return;
      auto due = w.started + w.deadline;
      if (std::chrono::steady_clock::now() >= due)
        self->drop(kTimeoutText, ErrorKind::timeout);
      else
        self->armWatch(w, due);  // a later operation: its own deadline
    });
  }

  Error failure(const error_code& ec) const {
    if (!dropped.empty()) return Error{dropped, 0, droppedKind};
    if (!peerClose.empty()) return Error{peerClose};
    return Error{ec.message()};
  }

  // A failed read ends the connection: later reads and writes report what ended it.
  Error readFailure(const error_code& ec) {
    Error e = failure(ec);
    closeTimer.cancel();
    drop(e.text);
    return e;
  }

  // ---- Reading

  // Takes what the buffer holds: control frames are answered; data frames go into out until a
  // message is whole (true). False with ec clear: more bytes are needed.
  bool take(std::string& out, error_code& ec) {
    for (;;) {
      if (!peerClose.empty()) {  // after the peer's close, nothing it sends counts
        frames.discard();
        return false;
      }
      switch (frames.next(out, kPadding, ec)) {
        case ws::FrameReader::Step::message:
          return true;
        case ws::FrameReader::Step::more:
        case ws::FrameReader::Step::failed:
          return false;
        case ws::FrameReader::Step::ping:
          pongDue.assign(frames.control());  // only the latest ping needs its pong
          hasPongDue = true;
          sendControl();
          break;
        case ws::FrameReader::Step::close: {
          auto cp = ws::parseClose(frames.control(), ec);
          if (ec) return false;
          onPeerClose(cp);
          break;
        }
      }
    }
  }

  // The peer's close frame: answered with its code, and from here the connection ends with the
  // peer's close, whoever ends it. The peer has closeGrace to drop TCP; one that keeps it open
  // would otherwise hold the read until its deadline, and with it the reconnect and the
  // rebuilding of the books.
  void onPeerClose(const ws::ClosePayload& cp) {
    peerClose = closeText(cp);
    closeDue.clear();
    if (cp.code != 1005) {
      closeDue.push_back(static_cast<char>(cp.code >> 8));
      closeDue.push_back(static_cast<char>(cp.code & 0xff));
    }
    hasCloseDue = true;
    sendControl();
    closeTimer.expires_after(limits.closeGrace);
    std::weak_ptr<Impl> weak = shared_from_this();
    closeTimer.async_wait([weak](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->drop(self->peerClose);
    });
  }

  // The next bytes into the reader's buffer.
  asio::awaitable<std::tuple<error_code, std::size_t>> readMore() {
    const auto room = frames.space();
    const auto space = asio::buffer(room.data(), room.size());
    return plain ? plain->async_read_some(space, kTuple) : tls->async_read_some(space, kTuple);
  }

  asio::awaitable<Status> read(std::string& out, milliseconds deadline) {
    if (!dropped.empty()) co_return Error{dropped, 0, droppedKind};
    // The buffer keeps its capacity from message to message, but not that of an outsized one.
    if (out.capacity() > kKeptCapacity)
      std::string().swap(out);
    else
      out.clear();
    begin(readWatch, deadline);
    Status result;
    for (;;) {
      error_code ec;
      if (take(out, ec)) break;
      if (ec) {
        result = readFailure(ec);
        break;
      }
      auto [rec, n] = co_await readMore();
      if (rec) {
        result = readFailure(rec);
        break;
      }
      frames.commit(n);
    }
    end(readWatch);
    if (out.capacity() < out.size() + kPadding) out.reserve(out.size() + kPadding);
    co_return result;
  }

  // ---- Writing: one write in flight at a time, a data write or the control replies that the
  // reads owe (a pong, the close reply). A data write carries whatever replies are due in front
  // of its own frames.

  void appendControlDue(std::string& wire) {
    if (hasPongDue) ws::appendFrame(wire, ws::Opcode::pong, pongDue, masks.next());
    if (hasCloseDue) ws::appendFrame(wire, ws::Opcode::close, closeDue, masks.next());
    hasPongDue = hasCloseDue = false;
  }

  void sendControl() {
    if (writing || !dropped.empty()) return;  // the write in flight sends it when it ends
    controlWire.clear();
    appendControlDue(controlWire);
    writing = true;
    auto done = [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing = false;
      if (ec) return self->drop(self->failure(ec).text);
      if (self->hasPongDue || self->hasCloseDue) self->sendControl();
      if (!self->writing) self->writeIdle.cancel();
    };
    writeAll(asio::buffer(controlWire), std::move(done));
  }

  template <class Texts>
  asio::awaitable<Status> write(const Texts& texts, milliseconds deadline) {
    if (!dropped.empty()) co_return Error{dropped, 0, droppedKind};
    begin(writeWatch, deadline);
    // A control reply on its way goes first. After the peer's close no data frame may follow our
    // reply: the write waits for the end of the connection, which the read reports first.
    while ((writing || !peerClose.empty()) && dropped.empty()) {
      writeIdle.expires_at(std::chrono::steady_clock::time_point::max());
      co_await writeIdle.async_wait(kTuple);
    }
    if (!dropped.empty()) {
      end(writeWatch);
      co_return Error{dropped, 0, droppedKind};
    }
    dataWire.clear();
    appendControlDue(dataWire);
    for (std::string_view text : texts)
      ws::appendFrame(dataWire, ws::Opcode::text, text, masks.next());
    writing = true;
    auto [ec, n] = co_await writeAll(asio::buffer(dataWire), kTuple);
    writing = false;
    end(writeWatch);
    if (dataWire.capacity() > kKeptCapacity) std::string().swap(dataWire);
    if (ec) co_return failure(ec);
    if (hasPongDue || hasCloseDue) sendControl();
    co_return Status{};
  }

  asio::any_io_executor ex;
  std::unique_ptr<asio::ssl::context> tlsCtx;  // declared before tls: outlives the TLS stream
  std::optional<tcp::socket> plain;
  std::optional<TlsStream> tls;
  Watch readWatch, writeWatch;
  asio::steady_timer closeTimer;  // the peer's grace after its close frame
  asio::steady_timer writeIdle;   // wakes a data write waiting for a control reply to go out
  std::string dropped;            // why the connection ended, once it has
  std::string peerClose;          // the peer's close frame as an error text, once it came
  ErrorKind droppedKind = ErrorKind::other;

  ws::FrameReader frames{kMaxMessage};

  ws::MaskKeys masks;
  bool writing = false;
  std::string dataWire, controlWire;
  std::string pongDue, closeDue;
  bool hasPongDue = false, hasCloseDue = false;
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
  const std::string_view one[] = {text};
  co_return co_await self->write(one, deadline);
}

asio::awaitable<Status> WsConnection::writeTexts(std::span<const std::string> texts,
                                                 milliseconds deadline) {
  auto self = impl_;
  co_return co_await self->write(texts, deadline);
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::dial(
    CancelContext& ctx, std::string_view url, const Headers& extra,
    std::optional<std::string> proxy, WsLimits limits) {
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
  impl->limits = limits;
  if (ep->secure) {
    auto tlsCtx = detail::makeTlsContext();
    if (!tlsCtx) co_return tlsCtx.error();
    impl->tlsCtx = std::move(*tlsCtx);
    impl->tls.emplace(ex, *impl->tlsCtx);
  } else {
    impl->plain.emplace(ex);
  }
  auto lim =
      detail::Limiter::start(ex, ctx, limits.dial, std::string(kTimeoutText), impl->socket());
  auto st =
      co_await detail::openTransport(impl->socket(), impl->tls ? &*impl->tls : nullptr, *ep, *px,
                                     /*tunnel=*/true, *lim);
  if (!st) co_return st.error();

  const std::string key = ws::makeKey();
  auto req = upgradeRequest(*ep, key, extra);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxUpgradeBody);
  error_code ec;
  if (impl->plain)
    ec = co_await exchangeUpgrade(*impl->plain, req, buf, parser);
  else
    ec = co_await exchangeUpgrade(*impl->tls, req, buf, parser);

  if (ec || lim->fired()) co_return lim->fail("websocket upgrade", ec);
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    const int status = res.result_int();
    Error refused =
        lim->fail("websocket upgrade", "bad handshake: HTTP status " + std::to_string(status) +
                                           " " + std::string(res.reason()));
    refused.httpStatus = status;
    co_return refused;
  }
  if (auto bad = checkUpgrade(res, key)) co_return lim->fail("websocket upgrade", bad);
  lim->finish();
  // Frames the server sent right behind its answer came in with it.
  const auto early = buf.data();
  impl->frames.preload({static_cast<const char*>(early.data()), early.size()});

  co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

}  // namespace feed::net
