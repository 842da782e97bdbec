// A small HTTP/1.1 server for the operators' endpoints. GET and HEAD, one request per
// connection; the request is bounded in size and must arrive (and the answer leave) within a few
// seconds. Connections are capped, and at the cap a newcomer takes the place of the oldest client
// that has not finished sending its request, so idle or trickling clients can delay a probe only
// by the time it takes to accept it. What to answer comes from a plain function: the content is
// built and tested without Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace feed::net {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called on the loop thread with the request's path: its target (origin-form "/healthz?x=1" or
// absolute-form "http://host:9102/healthz") without the query, percent-decoded.
using HttpHandler = std::function<HttpAnswer(std::string_view path)>;

class HttpServer {
 public:
  static constexpr std::size_t kMaxRequestBytes = 8192;  // request line, headers, any body
  // To send the whole request; then to take the whole answer.
  static constexpr std::chrono::seconds kClientDeadline{5};
  // Connections held at once. At the cap the oldest connection whose request has not fully
  // arrived is closed to make room, else the oldest one lingering after its answer; only when
  // every one is taking its answer (each bounded by kClientDeadline) is the newcomer closed.
  static constexpr std::size_t kMaxClients = 64;

  // Binds host (an IP address literal) and port (0: any free one) and listens, on the calling
  // coroutine's executor. Errors: "listen tcp 127.0.0.1:9102: Address already in use".
  static boost::asio::awaitable<Result<std::unique_ptr<HttpServer>>> listen(std::string host,
                                                                            std::uint16_t port,
                                                                            HttpHandler handler);

  // "127.0.0.1:9102", "[::1]:9102": where it listens, with the port it was given.
  std::string localAddress() const;

  // Accepts and answers clients until ctx is cancelled.
  boost::asio::awaitable<void> serve(CancelPtr ctx);

  // Connections held now, evicted ones not counted. On the loop thread only.
  std::size_t connections() const;

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;  // shared with the connections being answered
};

}  // namespace feed::net
