// The simulator's one loopback listener: plain HTTP requests and websocket upgrades, routed by
// path prefix. Venue simulators see only the plain types below; Beast stays in server.cpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace feedsim {

struct HttpRequest {
  std::string method;
  std::string target;                        // as received: path and query
  std::string path;                          // decoded path
  std::map<std::string, std::string> query;  // decoded; a repeated key keeps its last value
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  std::string param(const std::string& key, std::string fallback = {}) const {
    auto it = query.find(key);
    return it == query.end() ? fallback : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // held back this long before it is written
  bool stallBody = false;  // the head (with the body's length) goes out, the body never does
};

HttpResponse jsonResponse(int status, std::string body);

// One accepted websocket connection. Sending never waits: messages go to a bounded per-connection
// queue, and a connection whose queue overflows is dropped, so a slow client holds up nobody.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual std::uint64_t id() const = 0;
  virtual const HttpRequest& request() const = 0;
  virtual bool open() const = 0;
  // False when the connection is gone (closed, or dropped just now for overflowing).
  virtual bool send(std::string text) = 0;
  // The same as one binary message: its bytes need not be UTF-8.
  virtual bool sendBinary(std::string data) = 0;
  // Drops the TCP connection at once, without a closing handshake.
  virtual void closeNow() = 0;
  // Sends a close frame after the messages already queued.
  virtual void closeGracefully() = 0;
  // Sends a close frame after the messages already queued, then keeps the TCP connection open
  // and ignores the client's answer, until the client drops it (a peer that never tears down).
  virtual void closeFrameHold(int code, std::string reason) = 0;
  // Sends a ping frame with data; the pongs that come back are counted in the records.
  virtual void ping(std::string data) = 0;
  // While paused the peer's frames are not read (a slow reader on our side).
  virtual void setReadPaused(bool paused) = 0;
  virtual void onMessage(std::function<void(const std::string&)> fn) = 0;
  virtual void onClose(std::function<void()> fn) = 0;
};

using WsPeerPtr = std::shared_ptr<WsPeer>;

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct WsRoute {
  // Optional: a response here refuses the upgrade with that status.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> admit;
  // Called once the upgrade is done; register message and close callbacks here.
  std::function<void(const WsPeerPtr&)> open;
};

// The single routing table: the longest matching path prefix wins ("/control/" before "/").
class Router {
 public:
  void http(std::string prefix, HttpHandler handler);
  void websocket(std::string prefix, WsRoute route);

  const HttpHandler* findHttp(const std::string& path) const;
  const WsRoute* findWs(const std::string& path) const;

 private:
  std::map<std::string, HttpHandler> http_;
  std::map<std::string, WsRoute> ws_;
};

// Every request and upgrade the listener saw, for /control/stats.
struct ConnectionRecord {
  std::uint64_t id = 0;
  std::string kind;  // "http" or "ws"
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool open = false;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t pongs = 0;
  bool droppedSlow = false;
};

class Server {
 public:
  struct Limits {
    std::size_t maxQueuedMessages = 20000;
    std::size_t maxQueuedBytes = 64u << 20;
  };

  Server(boost::asio::io_context& io, const Router& router, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts accepting; returns the bound port.
  std::uint16_t listen(std::uint16_t port);
  // Stops accepting and drops every connection.
  void stop();

  const std::vector<ConnectionRecord>& records() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits a request target into its decoded path and query parameters; false if malformed.
bool parseTarget(const std::string& target, std::string& path,
                 std::map<std::string, std::string>& query);

}  // namespace feedsim
