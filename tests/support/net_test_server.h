// Loopback servers for the network client tests, behind plain interfaces so that test files stay
// free of Beast: a scripted websocket server (plain or TLS), a small HTTP server, an HTTP proxy,
// a throwaway certificate authority, and a runner for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scoped.h"  // ScopedEnv

namespace feed::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A CA and a server certificate it signed, as PEM files in a fresh directory under /tmp.
struct TestPki {
  std::string dir;
  std::string caFile;    // trust it with SSL_CERT_FILE
  std::string certFile;  // the server certificate
  std::string keyFile;   // its key
};
// names: "DNS:localhost", "IP:127.0.0.1", ... (subjectAltName entries).
TestPki makeTestPki(const std::string& names);

// Runs coroutines on one io_context in the calling thread.
class IoRunner {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;
  IoRunner();
  ~IoRunner();
  void spawn(Task task);  // the task object is kept until the runner goes
  // Runs until every task has finished; false when limit passed first (the rest are abandoned).
  bool run(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d);

// What the server does on a connection after the upgrade; then it echoes every message back.
struct WsStep {
  enum Kind { Text, Ping, Close, Pause } kind = Text;
  std::string data;  // text, ping payload or close reason
  int code = 1000;   // close code
  int ms = 0;        // pause
};

// A frame as a server sends it (unmasked): its first byte (FIN and opcode), then the payload
// behind the shortest length form.
std::string wsServerFrame(int first, std::string_view payload);

struct WsServerOptions {
  std::string certFile{}, keyFile{};  // both set: TLS
  int refuseStatus = 0;               // answer upgrades with this status instead of 101
  bool silent = false;                // accept TCP connections and never send anything
  std::vector<WsStep> script{};
  // Set: the server answers the upgrade itself, these bytes (frames as the test builds them)
  // in the same write as its 101, and then only reads.
  std::string rawFrames{};
};

class WsTestServer {
 public:
  explicit WsTestServer(WsServerOptions opts = {});
  ~WsTestServer();
  int port() const;
  std::string url(std::string_view host = "127.0.0.1", std::string_view scheme = "ws") const;

  // From the latest upgrade request (name compared without regard to case; empty when absent).
  std::string header(std::string_view name) const;
  std::string target() const;
  bool offeredCompression() const;
  std::vector<std::string> pongs() const;
  // True once a client answered the server's close frame with its own (waits up to limit).
  bool waitCloseAnswered(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpServerOptions {
  std::string certFile{}, keyFile{};  // both set: TLS
  int status = 200;
  std::string body{};
  HeaderList headers{};
  bool stallBody = false;  // send the head, announce a body and never send it
};

class HttpTestServer {
 public:
  explicit HttpTestServer(HttpServerOptions opts = {});
  ~HttpTestServer();
  int port() const;
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::string target() const;  // of the latest request

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy: CONNECT tunnels to loopback targets only; a plain request is answered by the
// proxy itself with 200 and the body "from proxy". refuseStatus answers CONNECT with it instead.
class ProxyTestServer {
 public:
  explicit ProxyTestServer(int refuseStatus = 0);
  ~ProxyTestServer();
  int port() const;
  std::vector<std::string> targets() const;  // request targets in arrival order
  std::string lastAuthorization() const;     // Proxy-Authorization of the latest request

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed::test
