// The loopback listener: see load_server.h. One coroutine per TCP connection; venue sockets get
// a writer coroutine around a byte queue, the hub a reader.
#include "load_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

namespace feedload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Serves plain HTTP and websockets on a loopback port, all on the caller's io_context. listen()
// spawns acceptLoop, which spawns a serveConnection for each socket; that answers requests through
// the http handler until an upgrade arrives. An upgraded stream goes to serveHub, which parses
// incoming frames with HubFrames, or into a VenueSocketImpl, whose writer coroutine drains the
// bytes its callers queue. The coroutines share Impl through a shared_ptr, so it can outlive
// LoadServer. No lock guards the queues or the handlers, so the io_context must be run by one
// thread.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBulkChunk = 1u << 20;
constexpr std::string_view kAck =
    R"({"type":"control.ack","ack":{"for_id":"feedload","status":"ok","reason":"feedload-1"}})";
}  // namespace

// Coroutines hold this by shared_ptr, but io is only a reference: the io_context has to outlast
// any use of it.
struct LoadServer::Impl {
  Impl(asio::io_context& io, ServerHandlers h) : io(io), handlers(std::move(h)), acceptor(io) {}
  asio::io_context& io;
  ServerHandlers handlers;
  tcp::acceptor acceptor;
  bool stopped = false;
};

namespace {

class VenueSocketImpl final : public VenueSocket,
                              public std::enable_shared_from_this<VenueSocketImpl> {
 public:
  // wake_ takes its executor from the member ws_, so ws_ must stay declared before it.
  VenueSocketImpl(std::string target, websocket::stream<beast::tcp_stream> ws)
      : target_(std::move(target)), ws_(std::move(ws)), wake_(ws_.get_executor()) {}

  const std::string& target() const override { return target_; }
  bool open() const override { return open_; }
  // Counts pending_ alone: a batch the writer has already swapped out, or a bulk buffer, is not in
  // the figure.
  std::size_t backlog() const override { return pending_.size(); }

  void send(std::string_view framed) override {
    if (!open_) return;
    pending_.append(framed);
    // Ends the writer's idle wait. During a write there is nothing to cancel, and the writer finds
    // the new bytes on its next pass.
    wake_.cancel();
  }

  void sendBulk(std::shared_ptr<const std::string> framed, std::function<void()> done) override {
    bulk_ = std::move(framed);
    bulkDone_ = std::move(done);
    wake_.cancel();
  }

  void start() { asio::co_spawn(ws_.get_executor(), writer(shared_from_this()), asio::detached); }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

 private:
  // Holds self by value, which keeps the socket alive after the connection coroutine has ended.
  // Nothing reads a venue socket once this runs, so a departed peer shows only as a failed write.
  static asio::awaitable<void> writer(std::shared_ptr<VenueSocketImpl> self) {
    std::string inflight;
    while (self->open_) {
      // Bytes queued before a bulk buffer go first: a venue's snapshot precedes its updates.
      if (self->bulk_ && self->pending_.empty()) {
        // Emptying the slot before the first await lets sendBulk() fill it again while this buffer
        // is going out; data keeps the bytes alive meanwhile.
        auto data = std::move(self->bulk_);
        auto done = std::move(self->bulkDone_);
        for (std::size_t off = 0; off < data->size() && self->open_; off += kBulkChunk) {
          std::size_t n = std::min(kBulkChunk, data->size() - off);
          auto [ec, w] = co_await asio::async_write(self->socket(),
                                                    asio::buffer(data->data() + off, n), kTuple);
          if (ec) self->open_ = false;
        }
        if (done) done();
        continue;
      }
      if (self->pending_.empty()) {
        // The timer does not expire by itself; cancel() from send() or sendBulk() ends the wait.
        // On one thread nothing can be queued between the check above and the wait, so no wake-up
        // is lost.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kTuple);
        continue;
      }
      inflight.clear();
      // The write needs a buffer that stays put while send() appends to pending_. Swapping
      // separates the two and sends everything queued during the last write in one go.
      std::swap(inflight, self->pending_);
      auto [ec, w] = co_await asio::async_write(self->socket(), asio::buffer(inflight), kTuple);
      if (ec) self->open_ = false;
    }
    beast::error_code ignored;
    self->socket().close(ignored);
  }

  std::string target_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;
  std::string pending_;
  std::shared_ptr<const std::string> bulk_;
  std::function<void()> bulkDone_;
  bool open_ = true;
};

// The service's frames to the hub, unmasked and reassembled straight off the socket: the hub
// reads every envelope the service writes, and at thousands of snapshots a second Beast's reads
// of a frame head at a time would make the tool, not the service, the bottleneck.
class HubFrames {
 public:
  // Calls onMessage for each whole message; false at the peer's close frame.
  template <class F>
  bool take(F&& onMessage) {
    for (;;) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
      const std::size_t avail = end_ - pos_;
      if (avail < 2) return true;
      const unsigned len7 = p[1] & 0x7f;
      const std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t head = 2 + lenBytes + ((p[1] & 0x80) ? 4 : 0);
      if (avail < head) return true;
      std::uint64_t len = len7 < 126 ? len7 : 0;
      // Big-endian length: a 300-byte payload has len7 126 and the bytes 0x01 0x2C, which give 1 *
      // 256 + 44 = 300.
      for (std::size_t i = 0; i < lenBytes; ++i) len = (len << 8) | p[2 + i];
      // Compared by subtraction, since head + len could wrap around for a huge length.
      if (avail - head < len) {
        // Grows the buffer until the whole frame fits once space() has moved it to the front.
        if (in_.size() < head + len) in_.resize(head + len);
        return true;
      }
      const unsigned char* key = (p[1] & 0x80) ? p + 2 + lenBytes : nullptr;
      // A continuation frame is appended after the earlier fragments. The mask key starts afresh
      // with each frame, so it is indexed from 0 and not from base.
      const std::size_t base = msg_.size();
      msg_.append(in_.data() + pos_ + head, len);
      if (key)
        for (std::size_t i = 0; i < len; ++i) msg_[base + i] ^= static_cast<char>(key[i & 3]);
      const unsigned op = p[0] & 0x0f;
      const bool fin = (p[0] & 0x80) != 0;
      pos_ += head + len;
      if (op >= 0x8) {  // control frames: a close ends the session, the rest need nothing
        // A control frame may arrive between fragments; cutting back to base drops its payload and
        // keeps the partial message.
        msg_.resize(base);
        if (op == 0x8) return false;
        continue;
      }
      if (fin) {
        onMessage(std::string_view(msg_));
        msg_.clear();
      }
    }
  }

  // Room for the next read.
  asio::mutable_buffer space() {
    // Call it only after take() has returned true. By then the whole frames are consumed and the
    // buffer can hold the partial one, so the result is not empty; an empty buffer would make
    // reads finish with 0 bytes and the loop spin.
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    return asio::buffer(in_.data() + end_, in_.size() - end_);
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  std::string in_ = std::string(1u << 20, '\0');
  std::size_t pos_ = 0, end_ = 0;
  std::string msg_;
};

asio::awaitable<void> serveHub(std::shared_ptr<LoadServer::Impl> srv,
                               websocket::stream<beast::tcp_stream> ws) {
  auto [wec, wn] = co_await ws.async_write(asio::buffer(kAck), kTuple);
  if (wec) co_return;
  // Nothing else is read through Beast: the service sends nothing before the acknowledgement.
  auto& sock = beast::get_lowest_layer(ws).socket();
  HubFrames frames;
  auto deliver = [&](std::string_view m) {
    if (srv->handlers.hubMessage) srv->handlers.hubMessage(m);
  };
  for (;;) {
    if (!frames.take(deliver)) co_return;
    auto [ec, n] = co_await sock.async_read_some(frames.space(), kTuple);
    if (ec || srv->stopped) co_return;
    frames.commit(n);
  }
}

asio::awaitable<void> serveConnection(std::shared_ptr<LoadServer::Impl> srv,
                                      std::shared_ptr<tcp::socket> sock) {
  beast::tcp_stream stream(std::move(*sock));
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
    if (ec || srv->stopped) co_return;
    std::string target(req.target());
    auto url = boost::urls::parse_origin_form(target);
    std::string path = url ? std::string(url->path()) : std::string();
    std::map<std::string, std::string> query;
    if (url)
      for (auto p : url->params()) query[std::string(p.key)] = std::string(p.value);

    if (websocket::is_upgrade(req)) {
      // stream is moved from here on, so this branch has to end in co_return and not go round the
      // loop again.
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      auto [aec] = co_await ws.async_accept(req, kTuple);
      if (aec || srv->stopped) co_return;
      beast::error_code ignored;
      // Without this the kernel may hold small frames back to merge them, which would add to the
      // measured latency.
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
      if (path == "/hub") {
        co_await serveHub(srv, std::move(ws));
        co_return;
      }
      std::string first;
      if (path.rfind("/coinbase", 0) == 0) {
        beast::flat_buffer in;
        auto [rec, rn] = co_await ws.async_read(in, kTuple);
        if (rec) co_return;
        first = beast::buffers_to_string(in.data());
      }
      auto peer = std::make_shared<VenueSocketImpl>(target, std::move(ws));
      peer->start();
      if (srv->handlers.venue) srv->handlers.venue(peer, first);
      co_return;
    }

    std::optional<std::string> body;
    if (srv->handlers.http) body = srv->handlers.http(path, query);
    http::response<http::string_body> res{body ? http::status::ok : http::status::not_found,
                                          req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = body ? std::move(*body) : R"({"error":"not found"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<LoadServer::Impl> srv) {
  for (;;) {
    auto [ec, sock] = co_await srv->acceptor.async_accept(kTuple);
    // Tested before ec: stop() makes the pending accept fail, and the retry below would then loop
    // on a closed acceptor.
    if (srv->stopped || !srv->acceptor.is_open()) co_return;
    if (ec) continue;
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(srv->io, serveConnection(srv, shared), asio::detached);
  }
}

}  // namespace

LoadServer::LoadServer(asio::io_context& io, ServerHandlers handlers)
    : impl_(std::make_shared<Impl>(io, std::move(handlers))) {}

LoadServer::~LoadServer() { stop(); }

std::uint16_t LoadServer::listen() {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->io, acceptLoop(impl_), asio::detached);
  return impl_->acceptor.local_endpoint().port();
}

// Closes only the acceptor. Hub and HTTP connections end when their next read completes and they
// see the flag; venue writers do not look at it and go on until a write fails.
void LoadServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace feedload
