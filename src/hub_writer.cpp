// The hub writer: see hub_writer.h.
#include "hub_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "envelope_encode.h"
#include "hub_message.h"
#include "metrics.h"
#include "net/ws_client.h"
#include "timing.h"
#include "util/log.h"
#include "util/text.h"
#include "venue.h"

namespace feed {
namespace {

constexpr std::string_view kLabel = "norvane";

// The connection id goes back to the hub as a header value on every later dial: one holding a
// control character (CR, LF and NUL among them) would fail every dial from then on.
bool usableAsHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Logs the hub's complaints after the handshake; they change nothing. Ends when the
// connection is closed, by either side.
boost::asio::awaitable<void> readHub(std::shared_ptr<net::WsConnection> conn) {
  std::string message;
  for (;;) {
    if (!co_await conn->read(message, std::chrono::milliseconds::zero())) co_return;
    auto decoded = decodeEnvelope(message);
    if (decoded.error || decoded.env.type != "control.error") continue;
    log::logf("norvane: control.error: {}", printableOrQuoted(decoded.env.payload));
  }
}

// Everything after the dial: the acknowledgement, the reader task, then the writer loop until a
// write fails or ctx is cancelled. The caller closes the connection when this returns.
boost::asio::awaitable<Status> handshakeAndWrite(CancelContext& ctx,
                                                 std::shared_ptr<net::WsConnection> conn,
                                                 BoundedQueue<EnvelopePtr>& queue,
                                                 std::string& currentCid) {
  std::string message;
  if (auto st = co_await conn->read(message, kTiming.hubAckDeadline); !st) {
    co_return wrap("waiting for control.ack", st.error());
  }
  auto ack = decodeEnvelope(message);
  if (ack.error || ack.env.type != "control.ack") {
    co_return Error{"expected control.ack, got type=" + quote(ack.env.type)};
  }
  // An ack without "ack" keeps the id of an earlier connection; an empty reason clears it.
  if (ack.env.ack) {
    const std::string& cid = ack.env.ack->reason;
    if (usableAsHeaderValue(cid))
      currentCid = cid;
    else
      log::logf("norvane: ignoring connection id {}: not usable as a header value", quote(cid));
  }
  log::logf("norvane: connected cid={}", printableOrQuoted(currentCid));
  metrics().hubConnected.set(1);

  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, readHub(conn),
                        boost::asio::detached);

  std::string frame;
  for (;;) {
    auto env = co_await queue.receive(ctx);
    // Once the context is done nothing more is written, even with envelopes still queued.
    if (!env || ctx.cancelled()) co_return Status{};
    frame.clear();
    // Dropped without a word: the builders already refuse what cannot be encoded.
    if (!encodePubFrame(**env, frame)) continue;
    // On a connection the hub has ended, the error is the one that ended the reader.
    if (auto st = co_await conn->writeText(frame, kTiming.hubWriteDeadline); !st) {
      co_return wrap("write", st.error());
    }
    metrics().hubFramesWritten.inc();
  }
}

}  // namespace

HeaderList apiKeyHeader(std::string_view apiKey) {
  if (apiKey.empty()) return {};
  return {{"Authorization", "Bearer " + std::string(apiKey)}};
}

HeaderList connectHeaders(std::string_view apiKey, std::string_view serviceName,
                          std::string_view connectionId) {
  HeaderList headers = apiKeyHeader(apiKey);
  if (!serviceName.empty()) {
    headers.emplace_back("X-Service-Name", serviceName);
    headers.emplace_back("X-Protocol-Version", kProtocolVersion);
  }
  if (!connectionId.empty()) headers.emplace_back("X-Service-Cid", connectionId);
  return headers;
}

boost::asio::awaitable<Status> norvaneConnect(CancelPtr ctx, const Config& cfg,
                                              BoundedQueue<EnvelopePtr>& queue,
                                              std::string& currentCid) {
  auto headers = connectHeaders(cfg.norvaneApiKey, cfg.name, currentCid);
  // A line break (or NUL) in a header value would forge further request lines; the key itself
  // stays out of the error text.
  for (const auto& [name, value] : headers) {
    if (value.find_first_of("\r\n", 0, 3) != std::string::npos)
      co_return wrap("dial", Error{"invalid value for header " + name});
  }
  auto dialed = co_await net::WsConnection::dial(*ctx, cfg.norvaneWsUrl, headers);
  if (!dialed) {
    if (dialed.httpStatus == 409 || dialed.httpStatus == 400) {
      log::logf(
          "norvane: REJECTED ({}): dial refused for service {} — check for a duplicate process "
          "or a misconfigured name; will keep retrying",
          dialed.httpStatus, quote(cfg.name));
    }
    co_return wrap("dial", dialed.error);
  }
  // Shared with the reader task, which may still be finishing its read when this returns.
  std::shared_ptr<net::WsConnection> conn = std::move(dialed.conn);
  // The watcher: the connection closes when this attempt ends or the process stops.
  auto cctx = ctx->child();
  auto watcher = cctx->onCancel([conn] { conn->close(); });
  Status st = co_await handshakeAndWrite(*ctx, conn, queue, currentCid);
  metrics().hubConnected.set(0);
  cctx->cancel();
  co_return st;
}

boost::asio::awaitable<void> runNorvaneWriter(CancelPtr ctx, const Config& cfg,
                                              BoundedQueue<EnvelopePtr>& queue) {
  std::string currentCid;
  co_await runWithBackoff(ctx, cfg, kLabel, [&](CancelPtr c) {
    return norvaneConnect(std::move(c), cfg, queue, currentCid);
  });
}

}  // namespace feed
