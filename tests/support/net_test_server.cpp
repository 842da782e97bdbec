// Loopback servers for the network client tests: see net_test_server.h. Each server runs its own
// io_context on its own thread; what it observed is read under a mutex.
#include "net_test_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/ws_protocol.h"

namespace feed::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- certificates -------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL or file step into an exception; Pkey and Cert free what they hold as it
// unwinds.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Adds one extension given in OpenSSL's text syntax. The context names both certificates because
// some values are computed from them: "hash" from the subject's public key, "keyid:always" from
// the issuer's subject key identifier. So the key must be set, and the issuer finished, before the
// call.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed CA.
Cert makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn,
              const std::string& names) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero: 2 stands for X.509 v3, the first version with extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (!issuer) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, iss, NID_basic_constraints, "CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    addExt(x, iss, NID_authority_key_identifier, "keyid:always");
    // Several names go in as one comma-separated string, such as DNS:localhost,IP:127.0.0.1.
    addExt(x, iss, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes the certificate, or the unencrypted private key when cert is null. The result is checked
// after fclose, so a failed write still closes the file.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

// ---- shared server plumbing ---------------------------------------------------------------

std::unique_ptr<ssl::context> serverTls(const std::string& certFile, const std::string& keyFile) {
  // A null context is how the sessions recognise a plain server. A file that cannot be loaded
  // throws here, before the server's thread exists.
  if (certFile.empty()) return nullptr;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(certFile);
  ctx->use_private_key_file(keyFile, ssl::context::pem);
  return ctx;
}

// An io_context on its own thread with an acceptor on 127.0.0.1; session runs per connection.
class Loop {
 public:
  using Session = std::function<awaitable<void>(tcp::socket)>;

  // Port 0 lets the system pick a free port, and the acceptor listens as soon as it is
  // constructed, so clients may connect before the thread reaches async_accept. port_ is fixed
  // before the thread starts and needs no lock. The accept coroutine is queued first because run()
  // returns at once without work.
  explicit Loop(Session session)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(std::move(session)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // After stop() and join() no handler runs; sessions still suspended are destroyed with io_. They
  // point into the owning server's Impl, so the Loop must go before the members they use.
  ~Loop() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Each connection gets its own coroutine, so one held open does not block further accepts.
  // detached discards the exception that ends a session when its peer leaves.
  awaitable<void> accept(Session session) {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(use_awaitable);
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// Holds a connection open until the peer goes or the server stops.
template <class Stream>
awaitable<void> holdOpen(Stream& s) {
  // Received bytes are dropped. The loop has no normal exit: a read error or end of stream throws,
  // so code after a co_await of holdOpen is not reached.
  char buf[512];
  for (;;) co_await s.async_read_some(asio::buffer(buf), use_awaitable);
}

// A colon marks an IPv6 literal, which a URL needs in brackets: ::1 with port 8080 becomes
// [::1]:8080.
std::string hostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

TestPki makeTestPki(const std::string& names) {
  char tmpl[] = "/tmp/feed-pki-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  TestPki pki;
  pki.dir = tmpl;
  pki.caFile = pki.dir + "/ca.pem";
  pki.certFile = pki.dir + "/server.pem";
  pki.keyFile = pki.dir + "/server.key";
  Pkey caKey(EVP_EC_gen("P-256"));
  Pkey key(EVP_EC_gen("P-256"));
  check(caKey && key, "key generation");
  // The CA comes first because the leaf takes its issuer name and key identifier from it. The CA's
  // private key is not written to disk.
  Cert ca = makeCert(caKey.get(), caKey.get(), nullptr, "feed test CA", "");
  Cert leaf = makeCert(key.get(), caKey.get(), ca.get(), "feed test server", names);
  writePem(pki.caFile, ca.get(), nullptr);
  writePem(pki.certFile, leaf.get(), nullptr);
  writePem(pki.keyFile, nullptr, key.get());
  return pki;
}

// ---- IoRunner ------------------------------------------------------------------------------

struct IoRunner::Impl {
  asio::io_context io;
  // A running coroutine may use the captures of the function object that made it. push_back on a
  // deque leaves existing elements in place, where a vector could move them.
  std::deque<Task> tasks;
  int pending = 0;
};

IoRunner::IoRunner() : impl_(std::make_unique<Impl>()) {}
IoRunner::~IoRunner() = default;

void IoRunner::spawn(Task task) {
  impl_->tasks.push_back(std::move(task));
  ++impl_->pending;
  // Invokes the stored copy, since the parameter is gone once spawn returns. The handler lowers
  // pending before looking at the exception, so a task that threw counts as finished and run()
  // does not wait out its limit.
  asio::co_spawn(impl_->io, impl_->tasks.back()(), [impl = impl_.get()](std::exception_ptr e) {
    --impl->pending;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "test task threw: " << ex.what();
    }
  });
}

bool IoRunner::run(std::chrono::milliseconds limit) {
  // An io_context that ran out of work stays stopped; restart() lets run() be called again after
  // further spawns.
  impl_->io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  // Runs one handler at a time and looks at the count and clock in between. A limit of 0 with
  // tasks pending runs nothing and returns false.
  while (impl_->pending > 0 && std::chrono::steady_clock::now() < end) {
    impl_->io.run_one_until(end);
  }
  return impl_->pending == 0;
}

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

std::string wsServerFrame(int first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  // Lengths below 126 fit the second byte; 126 or 127 there announces a 2-byte or 8-byte
  // big-endian length. So 5 gives 5; 300 gives 126, 0x01, 0x2c; 70000 gives 127, five zero bytes,
  // 0x01, 0x11, 0x70. The mask flag, that second byte's top bit, stays clear.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  }
  return f.append(payload);
}

// ---- websocket server ----------------------------------------------------------------------

struct WsTestServer::Impl {
  WsServerOptions opts;
  std::unique_ptr<ssl::context> tls;
  // Guards lastRequest, pongs and closeAnswered, written by the server thread and read by the
  // test. opts and tls are set before the loop starts and then only read, without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  http::request<http::string_body> lastRequest;
  std::vector<std::string> pongs;
  bool closeAnswered = false;
  std::unique_ptr<Loop> loop;  // last: stops before the rest goes

  // Reads the upgrade request itself rather than leaving it to async_accept, so that it can be
  // recorded and refused before the handshake.
  template <class Ws>
  awaitable<void> serve(Ws& ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
    {
      // The lock ends with this block: held across a co_await, it would block the test's getters
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      lastRequest = req;
    }
    if (opts.refuseStatus != 0) {
      http::response<http::string_body> res{static_cast<http::status>(opts.refuseStatus), 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, use_awaitable);
      co_return;
    }
    // Beast calls this during a read, so the pong for a scripted Ping is recorded once the echo
    // loop below reads it, not when the ping is sent.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu);
      pongs.emplace_back(payload);
    });
    co_await ws.async_accept(req, use_awaitable);
    for (const auto& step : opts.script) {
      switch (step.kind) {
        case WsStep::Text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(step.data), use_awaitable);
          break;
        case WsStep::Ping: {
          // ping_data holds at most 125 bytes, the protocol's limit for control frames; a longer
          // payload makes assign throw and ends the session.
          websocket::ping_data pd;
          pd.assign(step.data.data(), step.data.size());
          co_await ws.async_ping(pd, use_awaitable);
          break;
        }
        case WsStep::Close:
          // Completes after the client's own close frame has arrived. If the client drops the
          // connection instead, this throws and closeAnswered stays false.
          co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(step.code), step.data),
              use_awaitable);
          {
            std::lock_guard lock(mu);
            closeAnswered = true;
          }
          cv.notify_all();
          co_return;
        case WsStep::Pause:
          co_await sleepFor(std::chrono::milliseconds(step.ms));
          break;
      }
    }
    for (;;) {
      beast::flat_buffer msg;
      co_await ws.async_read(msg, use_awaitable);
      ws.text(ws.got_text());
      co_await ws.async_write(msg.data(), use_awaitable);
    }
  }

  awaitable<void> serveRaw(tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, use_awaitable);
    {
      std::lock_guard lock(mu);
      lastRequest = req;
    }
    // The accept value is computed from the client's key, as the handshake demands. Head and
    // frames share one buffer, so the client may find frame bytes behind the head in its first
    // read.
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        net::ws::acceptFor(req[http::field::sec_websocket_key]) + "\r\n\r\n" + opts.rawFrames;
    co_await asio::async_write(s, asio::buffer(answer), use_awaitable);
    co_await holdOpen(s);
  }

  // The order decides between combined options: silent wins, then rawFrames, then TLS. So silent
  // leaves even a TLS handshake unanswered, and rawFrames goes over plain TCP.
  awaitable<void> session(tcp::socket s) {
    if (opts.silent) {
      co_await holdOpen(s);
    } else if (!opts.rawFrames.empty()) {
      co_await serveRaw(s);
    } else if (tls) {
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), *tls);
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
      co_await serve(ws);
    } else {
      websocket::stream<tcp::socket> ws(std::move(s));
      co_await serve(ws);
    }
  }
};

// opts and tls must be in place before the Loop is made, as its thread can start a session at
// once. The callback's plain pointer holds because the destructor ends the loop first.
WsTestServer::WsTestServer(WsServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->tls = serverTls(impl_->opts.certFile, impl_->opts.keyFile);
  impl_->loop = std::make_unique<Loop>(
      [impl = impl_.get()](tcp::socket s) { return impl->session(std::move(s)); });
}

WsTestServer::~WsTestServer() { impl_->loop.reset(); }

int WsTestServer::port() const { return impl_->loop->port(); }

// The scheme is taken as given, not derived from the certificate: a TLS server needs "wss" passed
// in.
std::string WsTestServer::url(std::string_view host, std::string_view scheme) const {
  return std::string(scheme) + "://" + hostPort(host, port()) + "/stream?x=1";
}

std::string WsTestServer::header(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->lastRequest.find(name);
  return it == impl_->lastRequest.end() ? std::string() : std::string(it->value());
}

std::string WsTestServer::target() const {
  std::lock_guard lock(impl_->mu);
  return std::string(impl_->lastRequest.target());
}

bool WsTestServer::offeredCompression() const {
  return header("Sec-WebSocket-Extensions").find("permessage-deflate") != std::string::npos;
}

std::vector<std::string> WsTestServer::pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

// The flag is checked before waiting, so an earlier answer returns true at once. Nothing resets it
// for later connections.
bool WsTestServer::waitCloseAnswered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->closeAnswered; });
}

// ---- HTTP server ---------------------------------------------------------------------------

struct HttpTestServer::Impl {
  HttpServerOptions opts;
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  std::string target;
  std::unique_ptr<Loop> loop;

  template <class Stream>
  awaitable<void> serve(Stream& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, use_awaitable);
    {
      std::lock_guard lock(mu);
      target = std::string(req.target());
    }
    // The head promises 1000 bytes that do not come, so the client waits until it gives up.
    // holdOpen leaves by exception, so the normal answer below is not sent too.
    if (opts.stallBody) {
      std::string head = "HTTP/1.1 " + std::to_string(opts.status) + " Stalled\r\n";
      for (const auto& [k, v] : opts.headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: 1000\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(head), use_awaitable);
      co_await holdOpen(s);
    }
    http::response<http::string_body> res{static_cast<http::status>(opts.status), 11};
    // insert adds rather than replaces, so a name listed twice in opts.headers is sent twice.
    for (const auto& [k, v] : opts.headers) res.insert(k, v);
    res.body() = opts.body;
    res.prepare_payload();
    co_await http::async_write(s, res, use_awaitable);
  }

  awaitable<void> session(tcp::socket s) {
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(s), *tls);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      co_await serve(stream);
    } else {
      co_await serve(s);
    }
  }
};

HttpTestServer::HttpTestServer(HttpServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->tls = serverTls(impl_->opts.certFile, impl_->opts.keyFile);
  impl_->loop = std::make_unique<Loop>(
      [impl = impl_.get()](tcp::socket s) { return impl->session(std::move(s)); });
}

HttpTestServer::~HttpTestServer() { impl_->loop.reset(); }

int HttpTestServer::port() const { return impl_->loop->port(); }

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + hostPort(host, port()) +
         std::string(path);
}

std::string HttpTestServer::target() const {
  std::lock_guard lock(impl_->mu);
  return impl_->target;
}

// ---- proxy ---------------------------------------------------------------------------------

struct ProxyTestServer::Impl {
  int refuseStatus = 0;
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::string authorization;
  std::unique_ptr<Loop> loop;

  // Copies one direction of a tunnel, finishing each chunk before buf is reused. When either side
  // ends or fails, both sockets are closed, which also ends the opposite pump's pending read. The
  // shared pointers keep the sockets alive until the second pump is done.
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(asio::buffer(buf), use_awaitable);
        co_await asio::async_write(*to, asio::buffer(buf, n), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  awaitable<void> session(tcp::socket s) {
    auto client = std::make_shared<tcp::socket>(std::move(s));
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    co_await http::async_read_header(*client, buf, parser, use_awaitable);
    const auto& req = parser.get();
    const std::string target(req.target());
    {
      // Recorded before the decision below, so refused requests appear too. A request without the
      // header resets authorization to empty.
      std::lock_guard lock(mu);
      targets.push_back(target);
      auto it = req.find(http::field::proxy_authorization);
      authorization = it == req.end() ? std::string() : std::string(it->value());
    }
    if (req.method() != http::verb::connect) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "from proxy";
      res.prepare_payload();
      co_await http::async_write(*client, res, use_awaitable);
      co_return;
    }
    // Splits at the last colon, since an IPv6 host has its own: [::1]:443 gives host [::1] and
    // port 443; the brackets then come off for make_address.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // No name lookup takes place: localhost is mapped by hand, and another host name fails to
    // parse, sets ec and is refused, with 403 unless refuseStatus is set.
    auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (refuseStatus != 0 || ec || !addr.is_loopback()) {  // tests only ever reach loopback
      std::string head = "HTTP/1.1 " + std::to_string(refuseStatus ? refuseStatus : 403) +
                         " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(head), use_awaitable);
      co_return;
    }
    auto server = std::make_shared<tcp::socket>(client->get_executor());
    // Connects before answering 200, so when the target does not accept, this throws and the
    // client's connection closes without a success reply.
    co_await server->async_connect(
        tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(port))), use_awaitable);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(client, server), asio::detached);
    asio::co_spawn(ex, pump(server, client), asio::detached);
  }
};

ProxyTestServer::ProxyTestServer(int refuseStatus) : impl_(std::make_unique<Impl>()) {
  impl_->refuseStatus = refuseStatus;
  impl_->loop = std::make_unique<Loop>(
      [impl = impl_.get()](tcp::socket s) { return impl->session(std::move(s)); });
}

ProxyTestServer::~ProxyTestServer() { impl_->loop.reset(); }

int ProxyTestServer::port() const { return impl_->loop->port(); }

std::vector<std::string> ProxyTestServer::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::string ProxyTestServer::lastAuthorization() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorization;
}

}  // namespace feed::test
