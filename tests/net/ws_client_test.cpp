// The websocket client against loopback servers: dialling (headers, refusal, TLS trust, proxy
// tunnel, cancellation), reading and writing, deadlines, close, control frames.
#include "net/ws_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net_test_server.h"

namespace feed::net {
namespace {

using namespace std::chrono_literals;
using test::IoRunner;
using test::wsServerFrame;
using test::WsServerOptions;
using test::WsStep;
using test::WsTestServer;
using Clock = std::chrono::steady_clock;

// Dials url and, on success, hands the connection to use; returns the dial error text otherwise.
struct Dialled {
  bool ok = false;
  std::string error;
  // Stays 0 unless the dial error carries an HTTP status, so 0 stands both for success and for a
  // failure that was not the server's refusal.
  int status = 0;
};

// Blocks in io.run until the spawned coroutine is done, which is why the coroutine may capture the
// locals and parameters by reference. With a null use the run ends right after the dial. The
// connection is owned by d inside the coroutine, so use must not keep its WsConnection& for later.
Dialled dialAndRun(const std::string& url, const Headers& headers, std::optional<std::string> proxy,
                   std::function<boost::asio::awaitable<void>(WsConnection&)> use = nullptr) {
  Dialled out;
  auto ctx = CancelContext::makeRoot();
  IoRunner io;
  io.spawn([&]() -> boost::asio::awaitable<void> {
    auto d = co_await WsConnection::dial(*ctx, url, headers, proxy);
    out.ok = static_cast<bool>(d);
    if (!d) out.error = d.error().text;
    if (!d) out.status = d.error().httpStatus;
    if (d && use) co_await use(**d);
  });
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a run that
  // did not finish the caller still gets out, which reads as a failed dial unless the dial had
  // already succeeded.
  EXPECT_TRUE(io.run()) << "did not finish";
  return out;
}

// Writes text and reads the echo back.
boost::asio::awaitable<void> echo(WsConnection& ws, std::string text, std::string& got,
                                  std::string& err) {
  // err is written on failure alone, so a caller that passes an empty string can take a still
  // empty one as success of both halves. A failed write returns before the read and leaves got as
  // it was.
  if (auto st = co_await ws.writeText(text, 5s); !st) {
    err = "write: " + st.error().text;
    co_return;
  }
  if (auto st = co_await ws.read(got, 5s); !st) err = "read: " + st.error().text;
}

TEST(WsClientTest, RoundTripWithExtraHeadersAndNoCompression) {
  WsTestServer server;
  std::string got, err;
  std::size_t capacity = 0;
  auto d = dialAndRun(server.url(), {{"X-Api-Key", "k-123"}, {"User-Agent", "feed-test"}},
                      std::nullopt, [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                        co_await echo(ws, R"({"type":"subscribe"})", got, err);
                        capacity = got.capacity();
                      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, R"({"type":"subscribe"})");
  // read has to leave room for kPadding more bytes behind the message. The echoed text is 20 bytes
  // long, so the string's capacity must be at least 20 + kPadding.
  EXPECT_GE(capacity, got.size() + WsConnection::kPadding);
  EXPECT_EQ(server.header("X-Api-Key"), "k-123");
  EXPECT_EQ(server.header("User-Agent"), "feed-test");
  // The query has to reach the server together with the path, as one request target.
  EXPECT_EQ(server.target(), "/stream?x=1");
  EXPECT_FALSE(server.offeredCompression());
}

TEST(WsClientTest, RefusedUpgradeReportsItsStatus) {
  for (int status : {409, 400}) {
    WsTestServer server({.refuseStatus = status});
    auto d = dialAndRun(server.url(), {}, std::nullopt);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.status, status);
    // rfind with position 0 can match at the start of the text alone, so a result of 0 means
    // "starts with". The next check accepts the status number at any place in the text.
    EXPECT_EQ(d.error.rfind("websocket upgrade: ", 0), 0u) << d.error;
    EXPECT_NE(d.error.find(std::to_string(status)), std::string::npos) << d.error;
  }
}

TEST(WsClientTest, TlsTrustAndHostNames) {
  // The three PKI objects must outlive the table below, because each Case keeps its serverPki by
  // reference. The argument lists the names and addresses that the certificate is valid for.
  auto good = test::makeTestPki("DNS:localhost,IP:127.0.0.1");
  auto other = test::makeTestPki("DNS:localhost");  // a CA that did not sign good's certificate
  auto wrongName = test::makeTestPki("DNS:elsewhere.test");
  // serverPki is what the server presents and trusted is the CA file the client goes by. The first
  // two rows show a good certificate reached by name and by address. The third changes only the
  // CA, and the last two keep the matching CA but dial a host the certificate does not list.
  struct Case {
    const char* name;
    const test::TestPki& serverPki;
    std::string trusted, host;
    std::string wantError;  // empty: the dial works
  } cases[] = {
      {"trusted CA, name", good, good.caFile, "localhost", ""},
      {"trusted CA, address", good, good.caFile, "127.0.0.1", ""},
      {"unknown CA", good, other.caFile, "localhost", "tls handshake: certificate verify failed"},
      {"name mismatch", wrongName, wrongName.caFile, "localhost",
       "tls handshake: certificate verify failed"},
      {"address mismatch", wrongName, wrongName.caFile, "127.0.0.1",
       "tls handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    // OpenSSL's default trust lookup honours this variable. It differs from row to row, so the
    // table passes only if the client loads its trust afresh for a dial: with the CA of the first
    // two rows kept in memory, the "unknown CA" row would connect.
    test::ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    WsTestServer server({.certFile = c.serverPki.certFile, .keyFile = c.serverPki.keyFile});
    std::string got, err;
    // The lambda is not a coroutine itself. It hands back echo's awaitable, and since echo takes
    // its text by value, nothing in that awaitable refers to a temporary of the lambda.
    auto d = dialAndRun(server.url(c.host, "wss"), {}, std::nullopt,
                        [&](WsConnection& ws) { return echo(ws, "over tls", got, err); });
    if (c.wantError.empty()) {
      EXPECT_TRUE(d.ok) << c.name << ": " << d.error;
      EXPECT_EQ(got, "over tls") << c.name << ": " << err;
    } else {
      EXPECT_FALSE(d.ok) << c.name;
      EXPECT_EQ(d.error.rfind(c.wantError, 0), 0u) << c.name << ": " << d.error;
      // Where the client trusts the very CA that signed the certificate, the chain is good and the
      // failure has to come from the host check, so the text must also say "mismatch". The
      // "unknown CA" row has two different CA files and skips this.
      if (c.serverPki.caFile == c.trusted) {
        EXPECT_NE(d.error.find("mismatch"), std::string::npos) << c.name << ": " << d.error;
      }
    }
  }
}

TEST(WsClientTest, ReadDeadlineEndsTheConnection) {
  WsTestServer server;  // echoes, so it stays silent while the client only reads
  std::string first, second, msg;
  Clock::duration took{};
  auto d = dialAndRun(server.url(), {}, std::nullopt,
                      [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                        auto start = Clock::now();
                        auto st = co_await ws.read(msg, 200ms);
                        took = Clock::now() - start;
                        first = st ? "ok" : st.error().text;
                        // This write has a deadline of its own and a server that would echo it, so
                        // it could succeed if the passed read deadline had ended just that read.
                        auto again = co_await ws.writeText("late", 1s);
                        second = again ? "ok" : again.error().text;
                      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(first, "i/o timeout");
  // The lower bound catches a deadline that fires early. The upper one is far above 200 ms so that
  // a slow machine does not fail the test, yet it still catches a read that ignores its deadline.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(second, "i/o timeout");  // the connection is gone, not just the one read
}

TEST(WsClientTest, WriteDeadlineEndsTheConnection) {
  // The server stops reading after the upgrade, so a large message fills the socket buffers.
  WsTestServer server({.script = {{WsStep::Pause, "", 1000, 10'000}}});
  std::string first, second;
  auto d = dialAndRun(server.url(), {}, std::nullopt,
                      [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                        // 32 << 20 is 33,554,432 bytes, meant to be far more than the socket
                        // buffers on both sides take in. The write therefore cannot complete while
                        // the server is not reading.
                        std::string big(32u << 20, 'x');
                        auto st = co_await ws.writeText(big, 200ms);
                        first = st ? "ok" : st.error().text;
                        std::string msg;
                        auto again = co_await ws.read(msg, 1s);
                        second = again ? "ok" : again.error().text;
                      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(first, "i/o timeout");
  EXPECT_EQ(second, "i/o timeout");
}

TEST(WsClientTest, CloseFromAnotherTaskEndsPendingRead) {
  WsTestServer server;
  auto ctx = CancelContext::makeRoot();
  IoRunner io;
  std::string readErr, writeErr;
  io.spawn([&]() -> boost::asio::awaitable<void> {
    auto d = co_await WsConnection::dial(*ctx, server.url(), {});
    if (!d) {
      // A failed dial is stored in readErr, so the comparison at the end of the test prints the
      // reason for it.
      readErr = "dial: " + d.error().text;
      co_return;
    }
    // The connection moves into a shared_ptr because two coroutines use it. The watcher captures
    // its own copy, so the object stays alive whichever of them finishes first.
    std::shared_ptr<WsConnection> ws = std::move(*d);
    io.spawn([ws]() -> boost::asio::awaitable<void> {  // the watcher
      // The delay lets the other coroutine get into its read first, so that close meets a pending
      // operation and not an idle connection.
      co_await test::sleepFor(50ms);
      ws->close();
      ws->close();  // harmless the second time
    });
    std::string msg;
    auto st = co_await ws->read(msg, 0ms);  // no deadline: only the close can end it
    readErr = st ? "ok" : st.error().text;
    auto w = co_await ws->writeText("after close", 1s);
    writeErr = w ? "ok" : w.error().text;
  });
  // The read has no deadline, so if close failed to wake it, this limit is what turns the hang
  // into a test failure.
  ASSERT_TRUE(io.run(10s));
  EXPECT_EQ(readErr, "use of closed network connection");
  EXPECT_EQ(writeErr, "use of closed network connection");
}

// A caller tells a passed deadline from the other ends of a connection by the error's kind,
// never by its text; the connection's later operations fail with the same kind.
TEST(WsClientTest, ErrorKindTellsAPassedDeadlineFromOtherEnds) {
  using Op = std::function<boost::asio::awaitable<Status>(WsConnection&)>;
  // msg lives in this coroutine's frame for as long as the read is pending. Its content is
  // dropped, as the cases look at the status alone.
  const Op read = [](WsConnection& ws) -> boost::asio::awaitable<Status> {
    std::string msg;
    co_return co_await ws.read(msg, 300ms);
  };
  const Op write = [](WsConnection& ws) -> boost::asio::awaitable<Status> {
    co_return co_await ws.writeText(std::string(32u << 20, 'x'), 300ms);
  };
  // A plain function, not a coroutine: close runs as soon as the operation is called, and the read
  // starts later, when the returned awaitable is awaited. The read therefore begins on a
  // connection that is already closed.
  const Op closeThenRead = [read](WsConnection& ws) {
    ws.close();
    return read(ws);
  };
  struct Case {
    std::string name;
    WsServerOptions server;
    // first is the operation that meets the end of the connection. later runs after it on the same
    // connection and must fail with the same text and kind.
    Op first, later;
    std::string text;  // of both errors
    ErrorKind kind;
  } cases[] = {
      {"read deadline", {}, read, write, "i/o timeout", ErrorKind::timeout},
      // The server stops reading after the upgrade: the socket buffers fill.
      {"write deadline",
       {.script = {{WsStep::Pause, "", 1000, 10'000}}},
       write,
       read,
       "i/o timeout",
       ErrorKind::timeout},
      {"peer's close frame",
       {.script = {{WsStep::Close, "bye", 1000}}},
       read,
       write,
       "websocket: close 1000 (normal): bye",
       ErrorKind::other},
      {"closed by the owner",
       {},
       closeThenRead,
       write,
       "use of closed network connection",
       ErrorKind::other},
  };
  for (const auto& c : cases) {
    // Each case gets a new server and a new connection, because its first operation leaves the
    // connection unusable.
    WsTestServer server(c.server);
    // Empty means that the operation succeeded, which no case allows.
    std::optional<Error> first, later;
    auto d = dialAndRun(server.url(), {}, std::nullopt,
                        [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                          if (auto st = co_await c.first(ws); !st) first = st.error();
                          if (auto st = co_await c.later(ws); !st) later = st.error();
                        });
    ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
    // Has to be ASSERT, as the checks below dereference both optionals.
    ASSERT_TRUE(first && later) << c.name;
    EXPECT_EQ(first->text, c.text) << c.name;
    EXPECT_EQ(later->text, c.text) << c.name;
    EXPECT_EQ(first->kind, c.kind) << c.name;
    EXPECT_EQ(later->kind, c.kind) << c.name;
  }
}

TEST(WsClientTest, PingIsAnsweredWithSameData) {
  WsTestServer server({.script = {{WsStep::Ping, "ping-42"}, {WsStep::Text, "after ping"}}});
  std::string first, echoed, err;
  auto d = dialAndRun(
      server.url(), {}, std::nullopt, [&](WsConnection& ws) -> boost::asio::awaitable<void> {
        // The ping arrives first but is no message: read deals with it internally and goes on to
        // return the text behind it.
        if (auto st = co_await ws.read(first, 5s); !st) err = st.error().text;
        co_await echo(ws, "x", echoed, err);  // the pong precedes this message on the wire
      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(err, "");
  EXPECT_EQ(first, "after ping");
  EXPECT_EQ(echoed, "x");
  // No waiting is needed here. The server takes the client's frames in order, so by the time it
  // echoed "x" it had already received the pong.
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"ping-42"});
}

TEST(WsClientTest, CloseFrameEndsReadAndIsAnswered) {
  WsTestServer server({.script = {{WsStep::Text, "last"}, {WsStep::Close, "maintenance", 1001}}});
  std::string first, err;
  auto d = dialAndRun(server.url(), {}, std::nullopt,
                      [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                        std::string msg;
                        auto st = co_await ws.read(first, 5s);
                        // The first read must return the message that came before the close frame;
                        // this second one meets the close and reports its code and reason.
                        auto closed = co_await ws.read(msg, 5s);
                        err = closed ? "ok" : closed.error().text;
                        // Placed last so that a failed first read wins over the second one's text,
                        // which would merely repeat the consequence.
                        if (!st) err = "first read: " + st.error().text;
                      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(first, "last");
  EXPECT_EQ(err, "websocket: close 1001 (going away): maintenance");
  // The server may notice the answer after the client's coroutine has finished, hence a wait of up
  // to 5 s instead of a single look.
  EXPECT_TRUE(server.waitCloseAnswered(5s));
}

TEST(WsClientTest, SeveralMessagesInOneWriteArriveAsSeparateMessages) {
  WsTestServer server;  // echoes every message
  std::vector<std::string> got(3);
  std::string err;
  auto d = dialAndRun(
      server.url(), {}, std::nullopt, [&](WsConnection& ws) -> boost::asio::awaitable<void> {
        // The middle text does not fit the 16-bit length form of a frame, as 70000 is above 65535,
        // while the other two use the 7-bit form. One write thus carries frames with headers of
        // different sizes.
        const std::vector<std::string> texts = {"one", std::string(70000, 'y'), "three"};
        if (auto st = co_await ws.writeTexts(texts, 5s); !st) {
          err = st.error().text;
          co_return;
        }
        // got has three elements from the start, so exactly three reads follow, each into its own
        // string.
        for (auto& g : got) {
          if (auto st = co_await ws.read(g, 5s); !st) err = st.error().text;
        }
      });
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (std::vector<std::string>{"one", std::string(70000, 'y'), "three"}));
}

// The first byte of a frame is the FIN bit combined with an opcode: kFin | kText is 0x81, a whole
// text message. Without kFin the message goes on in later kCont frames, the last of which carries
// kFin.
constexpr int kFin = 0x80, kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// Reads until a read fails; returns the messages and then the error text.
std::vector<std::string> readAll(const std::string& rawFrames) {
  WsTestServer server({.rawFrames = rawFrames});
  std::vector<std::string> got;
  auto d = dialAndRun(server.url(), {}, std::nullopt,
                      [&](WsConnection& ws) -> boost::asio::awaitable<void> {
                        for (;;) {
                          // A new string for each round, so nothing of an earlier message can show
                          // up in a later entry.
                          std::string msg;
                          auto st = co_await ws.read(msg, 5s);
                          if (!st) {
                            got.push_back("error: " + st.error().text);
                            // A write after the failed read shows that the connection keeps its
                            // error. The result therefore ends with two entries, the read's error
                            // and the write's. rawFrames should end in a close or a violation, or
                            // else the 5 s deadline supplies the error.
                            auto w = co_await ws.writeText("x", 1s);
                            got.push_back("then write: " + (w ? "ok" : w.error().text));
                            co_return;
                          }
                          got.push_back(msg);
                        }
                      });
  EXPECT_TRUE(d.ok) << d.error;
  return got;
}

// The frames come in the same segment as the 101 answer; a message is split over frames with a
// ping between them; one frame is larger than a read.
TEST(WsClientTest, FramesOfEveryShapeBehindTheUpgradeAnswer) {
  const std::string big(300'000, 'z');
  // "hel", "l" and "o" have to come out as one "hello", with the ping between them not reported.
  // The empty text frame still counts as a message, and a binary one may hold bytes that are not
  // UTF-8. The close payload starts with 0x03 0xe8, which is 1000. Its literal is split because
  // the "d" of "done" is a hex digit and would otherwise be read as part of the escape.
  std::string raw = wsServerFrame(kFin | kText, "a") + wsServerFrame(kFin | kBinary, "b\xff") +
                    wsServerFrame(kText, "hel") + wsServerFrame(kFin | kPing, "p") +
                    wsServerFrame(kCont, "l") + wsServerFrame(kFin | kCont, "o") +
                    wsServerFrame(kFin | kText, "") + wsServerFrame(kFin | kBinary, big) +
                    wsServerFrame(kFin | kClose,
                                  "\x03\xe8"
                                  "done");
  auto got = readAll(raw);
  const std::string closed = "websocket: close 1000 (normal): done";
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b\xff", "hello", "", big, "error: " + closed,
                                           "then write: " + closed}));
}

TEST(WsClientTest, FramesThatBreakTheProtocolEndTheConnection) {
  // The empty frame is the two bytes 0x82 0x00. The next line swaps the length byte for 0x7f,
  // which announces a 64-bit length, and the eight bytes of 0x04000001, or 67,108,865. No payload
  // follows, so the client has to refuse on the announced length. The explicit 9 is needed because
  // the literal contains zero bytes.
  std::string tooBig = wsServerFrame(kFin | kBinary, "");
  tooBig.replace(1, 1, std::string("\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 9));  // 64 MiB + 1
  // The rows in order: a server frame with the mask bit set, a text ending inside a two-byte UTF-8
  // sequence, a continuation with nothing to continue, a new text while another is unfinished, a
  // length above the limit, and a close payload of one byte where a code takes two. The last is a
  // legal empty close, reported as 1005, a code that stands for "none given" and is not sent
  // itself.
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {std::string("\x81\x81\x01\x02\x03\x04\x61", 7), "The WebSocket frame was masked"},
      {wsServerFrame(kFin | kText, "caf\xc3"), "The WebSocket frame payload was not valid utf8"},
      {wsServerFrame(kFin | kCont, "x"), "The WebSocket continuation frame was unexpected"},
      {wsServerFrame(kText, "x") + wsServerFrame(kFin | kText, "y"),
       "The WebSocket data frame was unexpected"},
      {tooBig, "The WebSocket message exceeded the locally configured limit"},
      {wsServerFrame(kFin | kClose, "\x03"), "The WebSocket close frame payload size was invalid"},
      {wsServerFrame(kFin | kClose, ""), "websocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = readAll(c.raw);
    // Exactly two entries: nothing of the broken input may be delivered as a message before the
    // error.
    EXPECT_EQ(got, (std::vector<std::string>{"error: " + c.error, "then write: " + c.error}));
  }
}

TEST(WsClientTest, DialThroughConnectProxy) {
  auto pki = test::makeTestPki("DNS:localhost");
  // Matters to the wss round alone; the ws round makes no TLS handshake.
  test::ScopedEnv trust("SSL_CERT_FILE", pki.caFile);
  WsTestServer plain;
  WsTestServer secure({.certFile = pki.certFile, .keyFile = pki.keyFile});
  test::ProxyTestServer proxy;
  const std::string proxyUrl = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());

  for (auto* server : {&plain, &secure}) {
    const bool tls = server == &secure;
    std::string got, err;
    auto d = dialAndRun(server->url("localhost", tls ? "wss" : "ws"), {}, proxyUrl,
                        [&](WsConnection& ws) { return echo(ws, "tunnelled", got, err); });
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(got, "tunnelled") << err;
    // ASSERT guards the next line, since back() on an empty vector is undefined.
    ASSERT_FALSE(proxy.targets().empty());
    // The proxy must be asked for the host by name, just as the URL has it, and not for an address
    // the client looked up.
    EXPECT_EQ(proxy.targets().back(), "localhost:" + std::to_string(server->port()));
    // The user and password in the proxy URL have to arrive at the proxy as Basic credentials.
    EXPECT_EQ(proxy.lastAuthorization(), "Basic dXNlcjpwdw==");
  }

  test::ProxyTestServer refusing(407);
  // This proxy is given as a bare host and port, without a scheme, and must still be used as an
  // HTTP proxy.
  auto d = dialAndRun(plain.url(), {}, "127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.status, 0);  // the proxy refused, not the server
  EXPECT_EQ(d.error.rfind("proxy tunnel: proxy answered 407", 0), 0u) << d.error;
}

TEST(WsClientTest, CancelDuringDialReturnsPromptly) {
  WsTestServer silent({.silent = true});  // accepts TCP, never answers the upgrade
  auto ctx = CancelContext::makeRoot();
  IoRunner io;
  std::string err;
  Clock::duration took{};
  io.spawn([&]() -> boost::asio::awaitable<void> {
    auto start = Clock::now();
    auto d = co_await WsConnection::dial(*ctx, silent.url(), {});
    took = Clock::now() - start;
    err = d ? "ok" : d.error().text;
  });
  // Runs beside the dial on the same runner. After 100 ms the dial is waiting for the upgrade
  // answer, so cancel has to interrupt a pending read.
  io.spawn([&]() -> boost::asio::awaitable<void> {
    co_await test::sleepFor(100ms);
    ctx->cancel();
  });
  ASSERT_TRUE(io.run(10s));
  EXPECT_EQ(err, "websocket upgrade: context canceled");
  EXPECT_LT(took, 5s);  // not the 45 s dial limit

  // A context cancelled before the dial fails it at its first step.
  std::string early;
  // Uses the same ctx, which stays cancelled, and runs the same IoRunner a second time.
  io.spawn([&]() -> boost::asio::awaitable<void> {
    auto d = co_await WsConnection::dial(*ctx, silent.url(), {});
    early = d ? "ok" : d.error().text;
  });
  ASSERT_TRUE(io.run(10s));
  // Only the end of the text is compared, so the test does not depend on which step of the dial is
  // the first to notice.
  EXPECT_TRUE(early.ends_with(": context canceled")) << early;
}

}  // namespace
}  // namespace feed::net
