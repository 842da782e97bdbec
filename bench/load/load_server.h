// The load tool's loopback listener: the REST depth endpoint, the venues' websockets (written as
// raw pre-framed bytes, so the generator costs next to nothing per frame) and the hub.
// Beast stays in load_server.cpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace feedload {

// One venue websocket as seen by the generator. Sending never waits: bytes are queued and
// written as fast as the client reads them.
class VenueSocket {
 public:
  virtual ~VenueSocket() = default;
  // Path and query of the upgrade request.
  virtual const std::string& target() const = 0;
  virtual bool open() const = 0;
  // Queues bytes already framed (appendWsFrame).
  virtual void send(std::string_view framed) = 0;
  // Bytes queued and not yet handed to the kernel.
  virtual std::size_t backlog() const = 0;
  // Writes a large prepared buffer in big chunks; done runs once it is all handed to the kernel.
  virtual void sendBulk(std::shared_ptr<const std::string> framed, std::function<void()> done) = 0;
};

using VenueSocketPtr = std::shared_ptr<VenueSocket>;

struct ServerHandlers {
  // GET requests: the JSON body to answer with status 200, or nullopt for a 404.
  std::function<std::optional<std::string>(const std::string& path,
                                           const std::map<std::string, std::string>& query)>
      http;
  // A venue websocket at /binance/... or /coinbase, with the client's first message for
  // /coinbase (its subscription), empty for /binance.
  std::function<void(const VenueSocketPtr&, const std::string& firstMessage)> venue;
  // Every message the service writes to the hub at /hub. The view dies when the call returns.
  std::function<void(std::string_view message)> hubMessage;
};

class LoadServer {
 public:
  LoadServer(boost::asio::io_context& io, ServerHandlers handlers);
  ~LoadServer();
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  // Binds 127.0.0.1 on any free port and starts accepting; returns the port.
  std::uint16_t listen();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace feedload
