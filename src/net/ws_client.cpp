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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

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
// A refused upgrade's answer is its status; of the body, which only says why, this much is kept
// and waited for this long, so a body that stalls or runs long holds up no reconnection.
constexpr std::size_t kRefusalBodyBytes = 4u << 10;
constexpr auto kRefusalBodyLimit = std::chrono::seconds(1);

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

using Answer = http::response<http::buffer_body>;
using AnswerParser = http::response_parser<http::buffer_body>;

// The names a list header carries over all its lines, without parameters: "a; x=1, b" names a
// and b.
std::vector<std::string> listedNames(const http::fields& f, http::field field) {
  std::vector<std::string> names;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  for (auto [it, end] = f.equal_range(field); it != end; ++it) {
    std::string_view list = it->value();
    for (;;) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      item = trim(item.substr(0, item.find(';')));
      if (!item.empty()) names.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

// An extension or subprotocol in the answer that the request did not offer: the server would
// speak something we never agreed to (compressed frames, another message format), so the
// connection must fail. Extension names are compared without regard to case, subprotocols as
// they are.
std::optional<std::string> unrequested(const http::fields& req, const http::fields& res) {
  const auto offered = listedNames(req, http::field::sec_websocket_extensions);
  for (const auto& name : listedNames(res, http::field::sec_websocket_extensions)) {
    if (std::none_of(offered.begin(), offered.end(),
                     [&](const std::string& o) { return beast::iequals(o, name); }))
      return "unrequested extension " + printableOrQuoted(name);
  }
  const auto protocols = listedNames(req, http::field::sec_websocket_protocol);
  for (const auto& name : listedNames(res, http::field::sec_websocket_protocol)) {
    if (std::find(protocols.begin(), protocols.end(), name) == protocols.end())
      return "unrequested subprotocol " + printableOrQuoted(name);
  }
  return std::nullopt;
}

// What is wrong with a 101 answer to req, if anything.
std::optional<std::string> upgradeProblem(const Answer& res,
                                          const http::request<http::empty_body>& req,
                                          const std::string& key) {
  auto failed = [](error e) { return error_code(e).message(); };
  if (res.version() != 11) return failed(error::bad_http_version);
  auto upgrade = res[http::field::upgrade];
  if (upgrade.empty()) return failed(error::no_upgrade);
  if (!http::token_list{upgrade}.exists("websocket")) return failed(error::no_upgrade_websocket);
  auto connection = res[http::field::connection];
  if (connection.empty()) return failed(error::no_connection);
  if (!http::token_list{connection}.exists("upgrade")) return failed(error::no_connection_upgrade);
  auto accept = res[http::field::sec_websocket_accept];
  if (accept.empty()) return failed(error::no_sec_accept);
  if (accept != ws::acceptFor(key)) return failed(error::bad_sec_accept);
  return unrequested(req.base(), res.base());
}

// Sends the upgrade request and reads the head of the answer; bytes behind it stay in buf.
template <class Stream>
asio::awaitable<error_code> exchangeUpgrade(Stream& stream,
                                            const http::request<http::empty_body>& req,
                                            beast::flat_buffer& buf, AnswerParser& parser) {
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return wec;
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  co_return rec;
}

// The start of a refusal's body, up to kRefusalBodyBytes and for at most kRefusalBodyLimit
// (then expired closes the connection, which is of no further use): whatever arrived.
template <class Stream>
asio::awaitable<std::string> refusalBody(Stream& stream, beast::flat_buffer& buf,
                                         AnswerParser& parser, std::function<void()> expired) {
  std::string body(kRefusalBodyBytes, '\0');
  auto& room = parser.get().body();
  room.data = body.data();
  room.size = body.size();
  asio::steady_timer limit(co_await asio::this_coro::executor, kRefusalBodyLimit);
  limit.async_wait([expired = std::move(expired)](error_code ec) {
    if (!ec) expired();
  });
  // A read ends with need_buffer once the room is full, with an error when the body stalled past
  // the limit or the connection ended early; what arrived is in the room either way.
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) break;
  }
  body.resize(body.size() - room.size);
  co_return body;
}

// "bad handshake: HTTP status 409 Conflict: name taken": the body, without its trailing blanks
// and line breaks, is the server's reason.
std::string refusalText(const Answer& res, std::string_view body) {
  std::string t = "bad handshake: HTTP status " + std::to_string(res.result_int()) + " " +
                  std::string(res.reason());
  while (!body.empty() && std::string_view(" \t\r\n").find(body.back()) != std::string_view::npos)
    body.remove_suffix(1);
  if (!body.empty()) t.append(": ").append(printableOrQuoted(body));
  return t;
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

  // Drops the network connection; every later operation fails with why. A connection failing
  // for a protocol error closes its socket itself, once its close frame is out.
  void drop(std::string_view why, ErrorKind kind = ErrorKind::other) {
    if (dropped.empty()) {
      dropped = why;
      droppedKind = kind;
    }
    if (failing) return;
    closeSocket();
  }

  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
    readWatch.timer.cancel();
    writeWatch.timer.cancel();
    writeIdle.cancel();
    closeTimer.cancel();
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

  // The server sent what no server may (ec, from the frame layer): the connection fails. Our
  // close frame with the code for ec tells the server why; it goes out behind any write in
  // flight, and the socket closes as soon as it is written, without waiting for the server's
  // answer. closeGrace bounds the whole of it, whoever calls close() meanwhile.
  Error protocolFailure(const error_code& ec) {
    Error e = failure(ec);
    if (!dropped.empty()) return e;
    dropped = e.text;
    failing = true;
    failCode = ws::failureCloseCode(ec);
    hasFailClose = true;
    readWatch.timer.cancel();
    writeWatch.timer.cancel();
    writeIdle.cancel();  // a write waiting for its turn fails now
    closeTimer.expires_after(limits.closeGrace);
    closeTimer.async_wait([self = shared_from_this()](error_code tec) {
      if (!tec) self->closeSocket();
    });
    if (!writing) sendFailClose();
    return e;
  }

  void sendFailClose() {
    hasFailClose = false;
    controlWire.clear();
    ws::appendClose(controlWire, failCode, masks.next());
    writing = true;
    writeAll(asio::buffer(controlWire), [self = shared_from_this()](error_code, std::size_t) {
      self->writing = false;
      self->closeSocket();
    });
  }

  // A write has ended: the failure's close frame, if one waits for it, goes next.
  void afterFailedWrite(const error_code& ec) {
    if (ec)
      closeSocket();
    else
      sendFailClose();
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
        result = protocolFailure(ec);
        break;
      }
      auto [rec, n] = co_await readMore();
      if (rec) {
        result = readFailure(rec);
        break;
      }
      frames.commit(n);
      lastReadAt = std::chrono::steady_clock::now();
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
      if (self->hasFailClose) return self->afterFailedWrite(ec);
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
    if (hasFailClose) afterFailedWrite(ec);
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
  std::chrono::steady_clock::time_point lastReadAt{};

  ws::MaskKeys masks;
  bool writing = false;
  std::string dataWire, controlWire;
  std::string pongDue, closeDue;
  bool hasPongDue = false, hasCloseDue = false;
  bool failing = false;       // failed for a protocol error: the socket closes after our close
  bool hasFailClose = false;  // that close frame waits for the write in flight
  std::uint16_t failCode = 0;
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

bool WsConnection::lastMessageBinary() const { return impl_->frames.messageBinary(); }
std::chrono::steady_clock::time_point WsConnection::lastReadAt() const { return impl_->lastReadAt; }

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
  AnswerParser parser;
  // A refusal may announce any length: only its start is read (refusalBody).
  parser.body_limit(boost::none);
  error_code ec;
  if (impl->plain)
    ec = co_await exchangeUpgrade(*impl->plain, req, buf, parser);
  else
    ec = co_await exchangeUpgrade(*impl->tls, req, buf, parser);

  if (ec || lim->fired()) co_return lim->fail("websocket upgrade", ec);
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    // The status decides: the caller acts on it (a hub's 409) whatever the body does.
    std::weak_ptr<Impl> weak = impl;
    auto expired = [weak] {
      if (auto self = weak.lock()) self->closeSocket();
    };
    std::string body;
    if (impl->plain)
      body = co_await refusalBody(*impl->plain, buf, parser, expired);
    else
      body = co_await refusalBody(*impl->tls, buf, parser, expired);
    Error refused{"websocket upgrade: " + refusalText(res, body)};
    refused.httpStatus = res.result_int();
    co_return refused;
  }
  if (auto bad = upgradeProblem(res, req, key)) co_return lim->fail("websocket upgrade", *bad);
  lim->finish();
  // Frames the server sent right behind its answer came in with it.
  const auto early = buf.data();
  impl->frames.preload({static_cast<const char*>(early.data()), early.size()});

  co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

}  // namespace feed::net
