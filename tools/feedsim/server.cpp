// The loopback listener: one accept loop, one coroutine per TCP connection, and for websockets a
// reader and a writer per peer around a bounded send queue.
#include "server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <optional>

namespace feedsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so the coroutines below
// test ec and end in order. An ignored error is simply a discarded tuple.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// This also covers the wait for the next request on a kept-alive connection, so an idle client is
// dropped after a minute.
constexpr std::chrono::seconds kHttpReadLimit{60};
constexpr std::chrono::seconds kHttpWriteLimit{30};
constexpr std::chrono::seconds kStallLimit{60};  // how long a stalled body holds its connection
// 1 MiB. A larger body makes the read fail, which ends the connection without an answer.
constexpr std::size_t kBodyLimit = 1u << 20;
}  // namespace

HttpResponse jsonResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Accepts targets such as "/a?b=1" and gives path and query percent-decoded. A repeated key keeps
// its last value. On failure both outputs are left untouched.
bool parseTarget(const std::string& target, std::string& path,
                 std::map<std::string, std::string>& query) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return false;
  path = std::string(u->path());
  query.clear();
  for (auto p : u->params()) query[std::string(p.key)] = std::string(p.value);
  return true;
}

void Router::http(std::string prefix, HttpHandler handler) {
  http_[std::move(prefix)] = std::move(handler);
}

void Router::websocket(std::string prefix, WsRoute route) {
  ws_[std::move(prefix)] = std::move(route);
}

namespace {
template <class Map>
const typename Map::mapped_type* longestPrefix(const Map& m, const std::string& path) {
  const typename Map::mapped_type* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [prefix, value] : m) {
    // The match is on plain text, not on path segments, so "/ws" also matches "/wsx". The null
    // test lets an empty prefix serve as the fallback for every path.
    if (path.compare(0, prefix.size(), prefix) == 0 &&
        (best == nullptr || prefix.size() > bestLen)) {
      best = &value;
      bestLen = prefix.size();
    }
  }
  return best;
}
}  // namespace

const HttpHandler* Router::findHttp(const std::string& path) const {
  return longestPrefix(http_, path);
}
const WsRoute* Router::findWs(const std::string& path) const { return longestPrefix(ws_, path); }

class PeerImpl;

// The coroutines share ownership of this state, so it can outlive the Server. io and router are
// plain references and must live at least as long. Nothing locks, so the handlers must run one at
// a time.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Router& router, Limits limits)
      : io(io), router(router), limits(limits), acceptor(io) {}

  asio::io_context& io;
  const Router& router;
  Limits limits;
  tcp::acceptor acceptor;
  // Entries are only ever added, so an ID stays valid after its connection has gone.
  std::vector<ConnectionRecord> records;  // records[id - 1]
  // Weak, so the map does not keep a peer alive; finish() takes the entry out.
  std::map<std::uint64_t, std::weak_ptr<PeerImpl>> peers;
  bool stopped = false;

  // IDs start at 1. The reference may dangle after the next addRecord, so look the record up again
  // after each co_await.
  ConnectionRecord& record(std::uint64_t id) { return records[id - 1]; }
  std::uint64_t addRecord(std::string kind, const HttpRequest& req) {
    ConnectionRecord r;
    r.id = records.size() + 1;
    r.kind = std::move(kind);
    r.target = req.target;
    r.headers = req.headers;
    records.push_back(std::move(r));
    return records.back().id;
  }
};

// Calls from the owner only fill queues or set flags and then wake the writer, which alone sends
// the pings, messages and close frames they ask for. The two coroutines own the peer while they
// run, and open_ going false ends both.
class PeerImpl final : public WsPeer, public std::enable_shared_from_this<PeerImpl> {
 public:
  // The timers take their executor from the member ws_, declared before them, because the
  // parameter has been moved from by then.
  PeerImpl(std::shared_ptr<Server::Impl> srv, std::uint64_t id, HttpRequest req,
           websocket::stream<beast::tcp_stream> ws)
      : srv_(std::move(srv)),
        id_(id),
        req_(std::move(req)),
        ws_(std::move(ws)),
        wake_(ws_.get_executor()),
        readGate_(ws_.get_executor()) {
    ws_.text(true);
  }

  std::uint64_t id() const override { return id_; }
  const HttpRequest& request() const override { return req_; }
  bool open() const override { return open_; }

  bool send(std::string text) override { return queue(std::move(text), false); }
  bool sendBinary(std::string data) override { return queue(std::move(data), true); }

  bool queue(std::string text, bool binary) {
    if (!open_ || closeQueued_) return false;
    // Reaching a limit drops the peer rather than the message, so a client never sees a silent
    // gap. With a limit of 1000 bytes and 900 queued, a text of 200 closes it. The message being
    // written no longer counts.
    if (out_.size() >= srv_->limits.maxQueuedMessages ||
        outBytes_ + text.size() > srv_->limits.maxQueuedBytes) {
      srv_->record(id_).droppedSlow = true;
      closeNow();
      return false;
    }
    outBytes_ += text.size();
    out_.push_back({std::move(text), binary});
    // Cancelling ends the writer's wait. If it is busy instead, nothing is lost, because it checks
    // the queues again before it next sleeps.
    wake_.cancel();
    return true;
  }

  void closeNow() override {
    if (!open_) return;
    beast::error_code ec;
    // No close frame is sent. Closing the socket makes pending reads and writes fail, which is how
    // the two coroutines come to leave their waits.
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (held_) held_->close(ec);
    finish();
  }

  // What is already queued still goes out first. From here on queue() refuses new messages, and
  // the writer closes once it has run dry.
  void closeGracefully() override {
    if (!open_) return;
    closeQueued_ = true;
    wake_.cancel();
  }

  void closeFrameHold(int code, std::string reason) override {
    if (!open_ || closeQueued_) return;
    // Set together with holdClose_ so that a later closeFrameHold cannot replace the code and
    // reason already waiting.
    closeQueued_ = true;
    holdClose_ = HeldClose{code, std::move(reason)};
    wake_.cancel();
  }

  void ping(std::string data) override {
    if (!open_ || closeQueued_) return;
    // Pings do not count towards the queue limits and go out ahead of waiting messages. The data
    // must fit a control frame, at most 125 bytes.
    pings_.push_back(std::move(data));
    wake_.cancel();
  }

  // A read already under way is not stopped, so one more message may arrive after pausing. While
  // paused, pongs are not counted either, because Beast handles control frames during reads.
  void setReadPaused(bool paused) override {
    readPaused_ = paused;
    if (!paused) readGate_.cancel();
  }

  void onMessage(std::function<void(const std::string&)> fn) override { onMsg_ = std::move(fn); }
  // The callback is posted by finish(), so it must be set before the peer closes; one set later
  // never runs.
  void onClose(std::function<void()> fn) override { onClose_ = std::move(fn); }

  void start() {
    // The stream stores this callback and the peer owns the stream, so a shared pointer here would
    // form a cycle and keep the peer alive.
    std::weak_ptr<PeerImpl> weak = shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (self && self->open_ && kind == websocket::frame_type::pong)
        ++self->srv_->record(self->id_).pongs;
    });
    asio::co_spawn(ws_.get_executor(), writer(shared_from_this()), asio::detached);
    asio::co_spawn(ws_.get_executor(), reader(shared_from_this()), asio::detached);
  }

 private:
  // Each round takes the first work it finds: a ping, then a message, then the close. Going back
  // to the loop head after each one checks open_ again, since the peer may have closed during the
  // wait.
  static asio::awaitable<void> writer(std::shared_ptr<PeerImpl> self) {
    while (self->open_) {
      if (!self->pings_.empty()) {
        std::string data = std::move(self->pings_.front());
        self->pings_.pop_front();
        auto [ec] = co_await self->ws_.async_ping(websocket::ping_data(data), kTuple);
        if (ec) {
          self->closeNow();
          co_return;
        }
        continue;
      }
      if (self->out_.empty()) {
        if (self->holdClose_) {
          co_await holdOpen(self);
          co_return;
        }
        if (self->closeQueued_) {
          co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
          self->closeNow();
          co_return;
        }
        // A wait without a deadline, ended by wake_.cancel(). Nothing suspends between finding the
        // queues empty and starting the wait, so a wake-up cannot slip in between.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kTuple);
        continue;
      }
      // The message is moved into the coroutine before the write, because finish() may clear out_
      // while the write is still using the bytes.
      Outgoing out = std::move(self->out_.front());
      self->out_.pop_front();
      const std::string& msg = out.data;
      // Subtracted before the co_await: finish() resets the count to zero, and subtracting
      // afterwards would wrap it round.
      self->outBytes_ -= msg.size();
      self->ws_.binary(out.binary);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(msg), kTuple);
      if (ec) {
        self->closeNow();
        co_return;
      }
      if (self->open_) ++self->srv_->record(self->id_).sent;
    }
  }

  // The close frame goes out through a second descriptor of the same socket and Beast's own is
  // closed: Beast then neither answers the client's close nor tears the connection down, and
  // the TCP connection lives on until the client drops it (read here and thrown away).
  static asio::awaitable<void> holdOpen(std::shared_ptr<PeerImpl> self) {
    auto& sock = beast::get_lowest_layer(self->ws_).socket();
    // The duplicate refers to the same connection, so closing the stream's own descriptor does not
    // end it.
    const int fd = ::dup(sock.native_handle());
    if (fd < 0) {
      self->closeNow();
      co_return;
    }
    self->held_.emplace(self->ws_.get_executor());
    beast::error_code ec;
    self->held_->assign(sock.local_endpoint(ec).protocol(), fd, ec);
    // When assign fails the socket has not taken the descriptor over, so it must be closed by
    // hand.
    if (ec) {
      ::close(fd);
      self->closeNow();
      co_return;
    }
    sock.close(ec);  // ends the reader's pending read; the connection stays up through held_

    const HeldClose& c = *self->holdClose_;
    std::string reason = c.reason.substr(0, 123);  // a control frame carries at most 125 bytes
    std::string frame;
    frame.push_back(static_cast<char>(0x88));  // FIN, close; unmasked from a server
    // The length covers the two code bytes and the reason: 5 characters give 7. At 125 or less it
    // fits in this one byte.
    frame.push_back(static_cast<char>(2 + reason.size()));
    // The code goes high byte first: 1001 is sent as 0x03, 0xE9.
    frame.push_back(static_cast<char>((c.code >> 8) & 0xff));
    frame.push_back(static_cast<char>(c.code & 0xff));
    frame += reason;
    auto [wec, wn] = co_await asio::async_write(*self->held_, asio::buffer(frame), kTuple);
    char buf[512];
    while (!wec && self->open_) {
      auto [rec, rn] = co_await self->held_->async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
    }
    // Reached when the client drops the connection or the write fails. This closes held_ and marks
    // the record closed.
    self->closeNow();
  }

  static asio::awaitable<void> reader(std::shared_ptr<PeerImpl> self) {
    beast::flat_buffer buf;
    while (self->open_) {
      // The pause is looked at between messages. setReadPaused(false) cancels the timer, and the
      // loop then tests the flag again.
      if (self->readPaused_) {
        self->readGate_.expires_at(asio::steady_timer::time_point::max());
        co_await self->readGate_.async_wait(kTuple);
        continue;
      }
      auto [ec, n] = co_await self->ws_.async_read(buf, kTuple);
      if (ec) {
        // In a held close the read fails because holdOpen closed the socket, and closing here
        // would cut the connection it is keeping.
        if (!self->holdClose_) self->closeNow();  // else holdOpen owns the connection now
        co_return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // old one.
      buf.consume(buf.size());
      ++self->srv_->record(self->id_).received;
      // A copy: the handler may close the peer, which clears onMsg_ while it runs.
      if (auto fn = self->onMsg_) fn(msg);
    }
  }

  // Runs once: marks the peer closed, wakes both loops and tells the owner later, never from
  // inside the caller's own iteration over its peers.
  void finish() {
    if (!open_) return;
    // Cleared before the rest, so that a nested closeNow returns at once and the loops stop when
    // they wake.
    open_ = false;
    out_.clear();
    outBytes_ = 0;
    wake_.cancel();
    readGate_.cancel();
    srv_->record(id_).open = false;
    srv_->peers.erase(id_);
    // The handlers may hold the peer themselves; letting go of them breaks such a cycle.
    onMsg_ = nullptr;
    if (auto cb = std::exchange(onClose_, nullptr)) asio::post(ws_.get_executor(), std::move(cb));
  }

  std::shared_ptr<Server::Impl> srv_;
  std::uint64_t id_;
  HttpRequest req_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;
  asio::steady_timer readGate_;
  struct Outgoing {
    std::string data;
    bool binary = false;
  };
  std::deque<Outgoing> out_;
  std::deque<std::string> pings_;
  std::size_t outBytes_ = 0;
  bool open_ = true;
  bool closeQueued_ = false;
  struct HeldClose {
    int code;
    std::string reason;
  };
  std::optional<HeldClose> holdClose_;
  std::optional<tcp::socket> held_;  // the connection after a held close frame
  bool readPaused_ = false;
  std::function<void(const std::string&)> onMsg_;
  std::function<void()> onClose_;
};

namespace {

// path and query are left for parseTarget to fill. Headers are copied one by one into a list, so
// repeated names are all kept.
HttpRequest plainRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

http::response<http::string_body> beastResponse(const HttpResponse& res, unsigned version,
                                                bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "feedsim");
  out.set(http::field::content_type, res.contentType);
  // The handler's headers come after the defaults, and set replaces, so a handler can override the
  // server name or content type.
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = res.body;
  out.keep_alive(keepAlive);
  // Has to follow the body, since it works out Content-Length from it.
  out.prepare_payload();
  return out;
}

asio::awaitable<void> delayFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

asio::awaitable<void> serveConnection(std::shared_ptr<Server::Impl> srv, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  // Kept across requests, because a read may already have taken in the start of the next one. The
  // parser is new each time, as it serves a single message.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(kHttpReadLimit);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec || srv->stopped) co_return;
    auto req = parser.release();
    HttpRequest plain = plainRequest(req);
    HttpResponse res;
    bool keepAlive = req.keep_alive();

    if (!parseTarget(plain.target, plain.path, plain.query)) {
      res = jsonResponse(400, R"({"error":"malformed request target"})");
    } else if (websocket::is_upgrade(req)) {
      // Recorded before routing, so refused upgrades have a record too; open is set only after the
      // handshake.
      std::uint64_t id = srv->addRecord("ws", plain);
      const WsRoute* route = srv->router.findWs(plain.path);
      std::optional<HttpResponse> refusal;
      if (route == nullptr)
        refusal = jsonResponse(404, R"({"error":"no websocket endpoint here"})");
      else if (route->admit)
        refusal = route->admit(plain);
      if (refusal) {
        co_await delayFor(refusal->delay);
        auto out = beastResponse(*refusal, req.version(), false);
        stream.expires_after(kHttpWriteLimit);
        co_await http::async_write(stream, out, kTuple);
        co_return;
      }
      // The websocket stream keeps its own timeouts, so the TCP stream's deadline is switched off
      // before the handover.
      stream.expires_never();
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      // Thirty seconds for the handshake and for closing, with no idle limit and no automatic
      // pings, so a quiet client stays connected.
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                    websocket::stream_base::none(), false});
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(http::field::server, "feedsim"); }));
      auto [aec] = co_await ws.async_accept(req, kTuple);
      if (aec || srv->stopped) co_return;
      srv->record(id).open = true;
      auto peer = std::make_shared<PeerImpl>(srv, id, std::move(plain), std::move(ws));
      // The order matters: the peer is in the map first so that stop() can find it, then open sets
      // the handlers, and start begins reading last so that no message comes before them. Texts
      // sent during open wait in the queue.
      srv->peers[id] = peer;
      route->open(peer);
      peer->start();
      co_return;
    } else {
      srv->addRecord("http", plain);
      const HttpHandler* handler = srv->router.findHttp(plain.path);
      res = handler ? (*handler)(plain) : jsonResponse(404, R"({"error":"no such endpoint"})");
    }

    co_await delayFor(res.delay);
    auto out = beastResponse(res, req.version(), keepAlive);
    // Set after the delay, so a long delay does not eat into the time for writing.
    stream.expires_after(kHttpWriteLimit);
    if (res.stallBody) {
      // The head promises a body that never comes; the client gives up or the wait ends.
      http::response_serializer<http::string_body> head(out);
      auto [hec, hn] = co_await http::async_write_header(stream, head, kTuple);
      if (!hec) {
        stream.expires_after(kStallLimit);
        char byte;
        // Ends when the client closes, sends a byte or the limit passes; the connection is then
        // dropped.
        co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
      }
      co_return;
    }
    auto [wec, wn] = co_await http::async_write(stream, out, kTuple);
    if (wec || !keepAlive) {
      beast::error_code ignored;
      // Tells the client that the reply is complete before the socket is closed.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Impl> srv) {
  for (;;) {
    auto [ec, sock] = co_await srv->acceptor.async_accept(kTuple);
    // Tested before ec, because closing the acceptor also ends the wait with an error, which would
    // otherwise be retried.
    if (srv->stopped || !srv->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      co_await delayFor(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code ignored;
    // Small messages go out at once instead of waiting to be combined.
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(srv->io, serveConnection(srv, std::move(sock)), asio::detached);
  }
}

}  // namespace

Server::Server(asio::io_context& io, const Router& router, Limits limits)
    : impl_(std::make_shared<Impl>(io, router, limits)) {}

Server::~Server() { stop(); }

// Port 0 lets the system choose, and the return value is the port actually bound. Failures to
// open, bind or listen throw. Connections are served only while io runs.
std::uint16_t Server::listen(std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->io, acceptLoop(impl_), asio::detached);
  return impl_->acceptor.local_endpoint().port();
}

void Server::stop() {
  if (impl_->stopped) return;
  // Set before the acceptor closes, so that the accept loop and the HTTP coroutines see it when
  // they resume. Plain HTTP connections are not closed here; they end when their next read
  // completes.
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  auto peers = impl_->peers;  // closing erases from the map
  for (auto& [id, weak] : peers)
    if (auto p = weak.lock()) p->closeNow();
}

// The reference follows later connections, but pointers and iterators into it may become invalid
// when one is added.
const std::vector<ConnectionRecord>& Server::records() const { return impl_->records; }

}  // namespace feedsim
