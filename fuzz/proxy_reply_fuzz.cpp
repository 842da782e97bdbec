// libFuzzer target: the answer of an HTTP proxy to our CONNECT. A websocket dial goes through a
// loopback "proxy" that reads the CONNECT request, answers with the input and hangs up, so the
// real dial code parses the answer. Whatever the answer, the dial must end (the proxy is gone)
// with an error naming the tunnel, or, for an answer that opened it, the websocket upgrade.
//   build-fuzz/proxy_reply_fuzz -timeout=5 CORPUS_DIR
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "fuzz_support.h"
#include "net/ws_client.h"
#include "util/cancel.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> proxyOnce(tcp::acceptor& acceptor, std::string reply) {
  auto [aec, sock] = co_await acceptor.async_accept(kTuple);
  if (aec) co_return;
  asio::streambuf request;
  auto [rec, n] = co_await asio::async_read_until(sock, request, "\r\n\r\n", kTuple);
  if (!rec) co_await asio::async_write(sock, asio::buffer(reply), kTuple);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

asio::awaitable<void> dialOnce(std::string proxyUrl, bool& ended) {
  auto ctx = feed::CancelContext::makeRoot();
  // The server behind the proxy is never reached: the proxy only pretends to tunnel.
  auto d = co_await feed::net::WsConnection::dial(*ctx, "ws://127.0.0.1:9/stream", {}, proxyUrl);
  FUZZ_CHECK(!d);
  FUZZ_CHECK(d.error().text.rfind("proxy tunnel: ", 0) == 0 ||
             d.error().text.rfind("websocket upgrade: ", 0) == 0);
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  static const std::string proxyUrl =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  bool ended = false;
  asio::co_spawn(io, proxyOnce(acceptor, std::string(reinterpret_cast<const char*>(data), size)),
                 asio::detached);
  asio::co_spawn(io, dialOnce(proxyUrl, ended), asio::detached);
  io.restart();
  io.run();
  FUZZ_CHECK(ended);
  return 0;
}
