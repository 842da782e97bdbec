// The hub writer: see hub_writer.h.
#include "writers/hub_writer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/reconnect.h"
#include "async/task_group.h"
#include "config/timing.h"
#include "net/ws_client.h"
#include "ops/metrics.h"
#include "publish/envelope_encode.h"
#include "publish/hub_message.h"
#include "util/log.h"
#include "util/text.h"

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

// Logs the hub's complaints after the handshake; they change nothing. Ends with the error that
// ended the connection, whichever side ended it.
boost::asio::awaitable<Status> readHub(net::WsConnection& conn) {
  std::string message;
  for (;;) {
    if (auto st = co_await conn.read(message, std::chrono::milliseconds::zero()); !st)
      co_return wrap("read", st.error());
    auto decoded = decodeEnvelope(message);
    if (decoded.error || decoded.env.type != "control.error") continue;
    log::logf("norvane: control.error: {}", printableOrQuoted(decoded.env.payload));
  }
}

// Envelopes that go out in one write at most, and the bytes after which no more are added: a
// burst (every symbol's snapshot and ticker at once) costs one system call instead of one each,
// and a failed write loses a bounded number of envelopes.
constexpr std::size_t kBatchEnvelopes = 64;
constexpr std::size_t kBatchBytes = 256u << 10;

// Writes every envelope of the queue until a write fails (its error is also left in
// writeFailed) or the group ends it. It closes the connection when it ends, which ends the
// reader's pending read.
boost::asio::awaitable<Status> writeQueued(net::WsConnection& conn, EnvelopeQueue& queue,
                                           std::optional<Error>& writeFailed) {
  struct CloseOnExit {
    net::WsConnection& c;
    ~CloseOnExit() { c.close(); }
  } closeOnExit{conn};
  std::vector<std::string> frames(kBatchEnvelopes);  // their capacity is kept from write to write
  struct Timed {
    LatencyHistogram* histogram;
    MonoTime readAt;
  };
  std::vector<Timed> timed;  // the batch's envelopes whose time to the write is counted
  timed.reserve(kBatchEnvelopes);
  for (;;) {
    // Cancelled when the reader ends first, taking nothing from the queue.
    auto first = co_await queue.receive();
    if (!first) co_return Error{"envelope queue closed"};
    // The envelopes queued behind it join it, in queue order.
    std::size_t count = 0, bytes = 0;
    timed.clear();
    for (std::optional<EnvelopePtr> env = std::move(first); env; env = queue.tryPop()) {
      std::string& frame = frames[count];
      frame.clear();
      // Dropped without a word: the builders already refuse what cannot be encoded.
      if (!*env || !encodePubFrame(**env, frame)) continue;
      if ((*env)->readToWrite && (*env)->readAt != MonoTime{})
        timed.push_back({(*env)->readToWrite, (*env)->readAt});
      bytes += frame.size();
      if (++count == kBatchEnvelopes || bytes >= kBatchBytes) break;
    }
    if (count == 0) continue;
    // The envelopes being written are lost if the write fails: the hub may have taken part.
    if (auto st = co_await conn.writeTexts({frames.data(), count}, kTiming.hubWriteDeadline); !st) {
      writeFailed = wrap("write", st.error());
      co_return *writeFailed;
    }
    metrics().hubFramesWritten.add(count);
    if (!timed.empty()) {
      const MonoTime written = monoNow();
      for (const Timed& t : timed)
        t.histogram->observe(std::chrono::nanoseconds(written - t.readAt).count());
    }
  }
}

// Everything after the dial: the acknowledgement, then the reader and the writer as one group
// until either ends. The caller closes the connection when this returns.
boost::asio::awaitable<Status> handshakeAndWrite(net::WsConnection& conn, EnvelopeQueue& queue,
                                                 std::string& currentCid) {
  std::string message;
  if (auto st = co_await conn.read(message, kTiming.hubAckDeadline); !st) {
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
  // A hub that ends the connection is noticed by the reader at once, so no envelope is taken
  // from the queue into a dead connection.
  std::optional<Error> writeFailed;
  Status st = co_await firstToEnd(readHub(conn), writeQueued(conn, queue, writeFailed));
  // The reader waits without a deadline, so a timeout it reports is the write deadline's: that
  // closes the connection under the reader too, which may report it first. Any other failure
  // (the hub's close, a reset) is the reader's to tell, even when a write saw it as well.
  if (writeFailed && !st && st.error().kind == ErrorKind::timeout) st = *writeFailed;
  metrics().hubConnected.set(0);
  co_return st;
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
                                              EnvelopeQueue& queue, std::string& currentCid) {
  auto headers = connectHeaders(cfg.norvaneApiKey, cfg.name, currentCid);
  auto dialed = co_await net::WsConnection::dial(*ctx, cfg.norvaneWsUrl, headers, std::nullopt,
                                                 {kTiming.dialLimit, kTiming.closeGrace});
  if (!dialed) {
    const int status = dialed.error().httpStatus;
    if (status == 409 || status == 400) {
      log::logf(
          "norvane: REJECTED ({}): dial refused for service {} — check for a duplicate process "
          "or a misconfigured name; will keep retrying",
          status, quote(cfg.name));
    }
    co_return wrap("dial", dialed.error());
  }
  net::WsConnection& conn = **dialed;
  // The watcher: the connection closes when the process stops, which ends the group.
  auto watcher = ctx->onCancel([&conn] { conn.close(); });
  Status st = co_await handshakeAndWrite(conn, queue, currentCid);
  conn.close();
  co_return st;
}

boost::asio::awaitable<void> runNorvaneWriter(CancelPtr ctx, const Config& cfg,
                                              EnvelopeQueue& queue) {
  std::string currentCid;
  const Backoff backoff{cfg.reconnectBaseMs, cfg.reconnectMaxMs, kTiming.longAttempt};
  co_await runWithBackoff(ctx, backoff, kLabel, metrics().hubReconnects, [&](CancelPtr c) {
    return norvaneConnect(std::move(c), cfg, queue, currentCid);
  });
}

}  // namespace feed
