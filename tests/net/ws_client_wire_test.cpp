// The websocket client against a loopback peer that writes raw bytes: what the client puts on the
// wire when the server breaks the protocol, how it takes an answer naming an extension or
// subprotocol it never offered, and how fast it reports a refused upgrade whose body stalls or
// runs long.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/websocket/error.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/ws_client.h"
#include "net/ws_protocol.h"
#include "net_test_server.h"

namespace feed::net {
namespace {

using namespace std::chrono_literals;
using test::IoRunner;
using test::wsServerFrame;
using Clock = std::chrono::steady_clock;

// A peer on its own thread for one connection: it reads the upgrade request, writes answer
// ("{accept}" in it becomes the Sec-WebSocket-Accept for the request's key), then keeps reading
// whatever the client sends until the client ends TCP or hold passes, answering nothing. With
// closeAfterAnswer it closes right after its answer instead.
class RawPeer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept. The port is left 0 in the address, which lets the
  // system pick a free one, and getsockname reads it back for url().
  explicit RawPeer(std::string answer, bool closeAfterAnswer = false,
                   std::chrono::milliseconds hold = 10s)
      : answer_(std::move(answer)), closeAfterAnswer_(closeAfterAnswer), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw peer: cannot listen");
    port_ = ntohs(a.sin_port);
    // Comes last because session uses the listener and the other members from the new thread.
    thread_ = std::thread([this] { session(); });
  }
  // stop_ is set before the join, and the thread sees it within one poll round of about 20 ms
  // while it waits. The listener is closed after the join, when the thread can no longer be using
  // it.
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // The client ended TCP (FIN or reset) while the peer was reading.
  bool clientEnded() const { return ended_; }
  // What the client sent behind its upgrade request, so far.
  std::string received() const {
    // The session thread may be appending at this moment, so the copy is made under the lock.
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Waits up to the hold for fd to be readable; false when the peer is stopping or out of time.
  bool waitReadable(int fd, Clock::time_point until) {
    // Polls in slices of 20 ms so that stop_ is noticed soon, however long the hold is. A hang-up
    // or an error on fd also counts as readable; the recv that follows then reports it.
    while (!stop_ && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void session() {
    // One deadline for the whole session: waiting for the client, reading its request and holding
    // the connection all draw on the same hold.
    const auto until = Clock::now() + hold_;
    if (!waitReadable(listener_, until)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    // The request may arrive in pieces, so the search runs over all bytes so far and finds a blank
    // line that was split between two reads. If the client leaves or the time is up first, no
    // answer is sent.
    while (headEnd == std::string::npos && waitReadable(fd, until)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      headEnd = in.find("\r\n\r\n");
    }
    if (headEnd != std::string::npos) {
      std::string answer = answer_;
      // 8 is the length of "{accept}". The answers that refuse the upgrade have no such mark and
      // go out unchanged.
      if (auto at = answer.find("{accept}"); at != std::string::npos)
        answer.replace(at, 8, ws::acceptFor(headerValue(in, "sec-websocket-key")));
      // send may take just a part of a long answer, such as the 70,000-byte body, so the loop goes
      // on from where it stopped. MSG_NOSIGNAL keeps a client that has already left from killing
      // the test process with SIGPIPE.
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      {
        std::lock_guard lock(mu_);
        // Bytes read together with the request but behind its blank line, which is 4 bytes long,
        // are already part of what the client sent later.
        received_ = in.substr(headEnd + 4);
      }
      // With closeAfterAnswer_ the loop is skipped and the close below marks the end of the
      // answer's body.
      while (!closeAfterAnswer_ && waitReadable(fd, until)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // Both FIN (0) and a reset (negative) count as the client's end. The flag is set after
          // the last append by the same thread, so a test that has seen clientEnded() gets
          // everything from received().
          ended_ = true;
          break;
        }
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }

  // Finds the name in a lower-cased copy but cuts the value out of the original, because the key
  // is case-sensitive. lowerName must be given in lower case. A missing header gives an empty
  // string.
  static std::string headerValue(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return {};
    // Skips the line break, the name and the colon: for "sec-websocket-key" that is 17 + 3 = 20
    // characters.
    at += lowerName.size() + 3;
    auto end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }

  std::string answer_;
  bool closeAfterAnswer_;
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test's thread and the session thread share them without the lock.
  std::atomic<bool> stop_{false}, ended_{false};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// Each line in extraHeaders must bring its own line break, since the one added here is the blank
// line that ends the head. Frames can be appended straight to the result and then go out right
// behind the answer.
std::string upgraded(std::string_view extraHeaders = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: {accept}\r\n" +
         std::string(extraHeaders) + "\r\n";
}

struct ClientFrame {
  int first;  // FIN and opcode
  std::string payload;
};

// The client's frames (masked, as a server reads them), as far as they are whole.
std::vector<ClientFrame> clientFrames(std::string_view wire) {
  std::vector<ClientFrame> out;
  // The shortest masked frame has 6 bytes, two of header and four of mask key.
  while (wire.size() >= 6) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(wire[i]); };
    EXPECT_TRUE(b(1) & 0x80) << "clients mask every frame";
    // The low 7 bits are the length itself up to 125. 126 means that two more bytes hold it and
    // 127 that eight do, both with the high byte first.
    std::uint64_t size = b(1) & 0x7f;
    std::size_t head = 2;
    if (size == 126) {
      size = (std::uint64_t{b(2)} << 8) | b(3);
      head = 4;
    } else if (size == 127) {
      size = 0;
      for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | b(i);
      head = 10;
    }
    // A frame that is not yet whole ends the parse and is left out. For a close frame with just a
    // code the sum is 2 + 4 + 2 = 8 bytes.
    if (wire.size() < head + 4 + size) break;
    ClientFrame f{b(0), {}};
    // Unmasks the payload: byte i is XORed with key byte i mod 4, and the key sits right behind
    // the length.
    for (std::size_t i = 0; i < size; ++i)
      f.payload.push_back(static_cast<char>(wire[head + 4 + i] ^ wire[head + (i & 3)]));
    out.push_back(std::move(f));
    wire.remove_prefix(head + 4 + size);
  }
  return out;
}

struct Dialled {
  bool ok = false;
  std::string error;
  int status = 0;
  Clock::duration took{};
};

Dialled dial(const std::string& url, const Headers& headers = {},
             std::function<boost::asio::awaitable<void>(WsConnection&)> use = nullptr) {
  Dialled out;
  auto ctx = CancelContext::makeRoot();
  IoRunner io;
  io.spawn([&]() -> boost::asio::awaitable<void> {
    const auto start = Clock::now();
    auto d = co_await WsConnection::dial(*ctx, url, headers, std::string());
    // Taken before use runs, so it covers the dial alone.
    out.took = Clock::now() - start;
    out.ok = static_cast<bool>(d);
    if (!d) {
      out.error = d.error().text;
      out.status = d.error().httpStatus;
    }
    if (d && use) co_await use(**d);
  });
  // Longer than the 45 s dial limit, so a dial that runs into that limit still returns and shows
  // up in took.
  EXPECT_TRUE(io.run(60s)) << "did not finish";
  return out;
}

// Takes the wording from Beast's own error category, so the tests compare against the library's
// message instead of a copy of it.
std::string errorText(boost::beast::websocket::error e) {
  return boost::system::error_code(e).message();
}

TEST(WsClientWireTest, ProtocolErrorsSendTheCloseCodeBeforeTheConnectionDrops) {
  using boost::beast::websocket::error;
  // Builds bytes from numbers, which allows zero bytes that would cut short a string made from a
  // plain literal.
  auto head = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  // why is the error the client's caller sees and code is what the peer must receive: 1002 for a
  // protocol error, 1007 for bad payload data, 1009 for a message too big. In the rows, 0x40 as
  // the top byte of a 64-bit length makes 2^62, 0x04000001 is 64 MiB + 1, and 0x03 0xed is 1005,
  // which may not appear in a close frame.
  struct Case {
    const char* name;
    std::string frames;
    error why;
    int code;
  } cases[] = {
      {"reserved opcode", head({0x83, 0x00}), error::bad_opcode, 1002},
      {"masked server frame", head({0x81, 0x81, 1, 2, 3, 4, 'a'}), error::bad_masked_frame, 1002},
      {"a 2^62-byte length", head({0x82, 0x7f, 0x40, 0, 0, 0, 0, 0, 0, 0}), error::message_too_big,
       1009},
      {"close code 1005 on the wire", wsServerFrame(0x88, head({0x03, 0xed})),
       error::bad_close_code, 1002},
      {"text that is not UTF-8", wsServerFrame(0x81, "caf\xc3"), error::bad_frame_payload, 1007},
      {"message above the limit", head({0x82, 0x7f, 0, 0, 0, 0, 0x04, 0, 0, 0x01}),
       error::message_too_big, 1009},
      {"close reason that is not UTF-8", wsServerFrame(0x88, head({0x03, 0xe8, 0xc3})),
       error::bad_close_payload, 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken frame follows a good one in the same answer, so the client may have both in hand
    // at once. "before" must still be delivered, and the error has to wait for the second read.
    RawPeer peer(upgraded() + wsServerFrame(0x81, "before") + c.frames);
    std::vector<std::string> got;
    bool endedWhileHeld = false;
    auto d = dial(peer.url(), {}, [&](WsConnection& ws) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        std::string msg;
        auto st = co_await ws.read(msg, 5s);
        got.push_back(st ? msg : "error: " + st.error().text);
      }
      auto w = co_await ws.writeText("after", 1s);
      got.push_back("then write: " + (w ? std::string("ok") : w.error().text));
      // The client ends TCP on its own: this connection is still held, nobody closed it.
      for (auto until = Clock::now() + 5s; !peer.clientEnded() && Clock::now() < until;)
        co_await test::sleepFor(10ms);
      // Recorded while the connection object is still alive. Once dial has returned, the object is
      // gone, and an end of TCP seen then could simply come from its destruction.
      endedWhileHeld = peer.clientEnded();
    });
    ASSERT_TRUE(d.ok) << d.error;
    const std::string why = errorText(c.why);
    EXPECT_EQ(got, (std::vector<std::string>{"before", "error: " + why, "then write: " + why}));
    EXPECT_TRUE(endedWhileHeld);
    auto frames = clientFrames(peer.received());
    // A single frame also proves that the refused "after" did not reach the wire.
    ASSERT_EQ(frames.size(), 1u) << "only the close frame, nothing after it";
    // 0x88 is FIN with the close opcode.
    EXPECT_EQ(frames[0].first, 0x88);
    ASSERT_EQ(frames[0].payload.size(), 2u);
    // The code is sent with the high byte first: 0x03 0xea gives 768 + 234 = 1002. The casts keep
    // a byte such as 0xea from being taken as a negative number.
    EXPECT_EQ((static_cast<unsigned char>(frames[0].payload[0]) << 8) |
                  static_cast<unsigned char>(frames[0].payload[1]),
              c.code);
  }
}

TEST(WsClientWireTest, AnswerNamingWhatWasNotOfferedFailsTheDial) {
  // offer goes out as extra request headers, and the client must measure the answer against them.
  // Extension names match in any case and without their parameters, so "X-Test; a=1" covers
  // "x-test". Subprotocols must match exactly, so "feed.v1" does not cover "Feed.v1". With two
  // extension lines each is checked, and the error names the offending one without its parameters.
  // An empty header names nothing and passes.
  struct Case {
    const char* name;
    Headers offer;
    std::string answerHeaders;
    std::string error;  // empty: the dial works
  } cases[] = {
      {"extension",
       {},
       "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       "websocket upgrade: unrequested extension permessage-deflate"},
      {"extension with parameters",
       {},
       "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       "websocket upgrade: unrequested extension permessage-deflate"},
      {"one of two not offered",
       {{"Sec-WebSocket-Extensions", "x-offered"}},
       "Sec-WebSocket-Extensions: x-offered\r\nSec-WebSocket-Extensions: x-other; a=1\r\n",
       "websocket upgrade: unrequested extension x-other"},
      {"subprotocol",
       {},
       "Sec-WebSocket-Protocol: chat\r\n",
       "websocket upgrade: unrequested subprotocol chat"},
      {"subprotocol other than the offered ones",
       {{"Sec-WebSocket-Protocol", "feed.v1, feed.v2"}},
       "Sec-WebSocket-Protocol: Feed.v1\r\n",
       "websocket upgrade: unrequested subprotocol Feed.v1"},
      {"offered subprotocol",
       {{"Sec-WebSocket-Protocol", "feed.v1, chat"}},
       "Sec-WebSocket-Protocol: chat\r\n",
       ""},
      {"offered extension in other case",
       {{"Sec-WebSocket-Extensions", "X-Test; a=1"}},
       "Sec-WebSocket-Extensions: x-test\r\n",
       ""},
      {"nothing named", {}, "Sec-WebSocket-Extensions: \r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(upgraded(c.answerHeaders));
    auto d = dial(peer.url(), c.offer);
    if (c.error.empty()) {
      EXPECT_TRUE(d.ok) << d.error;
    } else {
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(d.status, 0);  // the server did not refuse: we did
    }
  }
}

TEST(WsClientWireTest, RefusedUpgradeReportsItsStatusAtOnceWithTheStartOfItsBody) {
  // "name taken " has 11 characters, so the total is the 70,000 that the Content-Length in the
  // table announces.
  const std::string longBody = "name taken " + std::string(70'000 - 11, 'x');
  struct Case {
    const char* name;
    std::string answer;
    // Needed by the 429 row: its body has no announced length, so it ends where the connection
    // ends.
    bool closeAfterAnswer;
    int status;
    // The error quotes at most the first 4096 bytes of the body. Chunk framing is removed, and so
    // is a line break at the end. A break inside the text makes the whole quote appear in
    // quotation marks with the break escaped, which is why that row uses a raw literal. Without
    // body bytes the text stops after the reason phrase.
    std::string error;
  } cases[] = {
      {"body stalls after 8 of 100 bytes",
       "HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\nrefused!", false, 409,
       "websocket upgrade: bad handshake: HTTP status 409 Conflict: refused!"},
      {"no byte of the body comes", "HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\n", false,
       409, "websocket upgrade: bad handshake: HTTP status 409 Conflict"},
      {"body of 70,000 bytes", "HTTP/1.1 409 Conflict\r\nContent-Length: 70000\r\n\r\n" + longBody,
       false, 409,
       "websocket upgrade: bad handshake: HTTP status 409 Conflict: " + longBody.substr(0, 4096)},
      {"chunked body",
       "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nbusy!\r\n0\r\n\r\n",
       false, 503, "websocket upgrade: bad handshake: HTTP status 503 Service Unavailable: busy!"},
      {"empty body", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, 400,
       "websocket upgrade: bad handshake: HTTP status 400 Bad Request"},
      {"body up to the end of the connection",
       "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\n\r\nslow down\n", true, 429,
       "websocket upgrade: bad handshake: HTTP status 429 Too Many Requests: slow down"},
      {"body with line breaks",
       "HTTP/1.1 409 Conflict\r\nContent-Length: 20\r\n\r\nline one\r\nline two\r\n", false, 409,
       R"(websocket upgrade: bad handshake: HTTP status 409 Conflict: "line one\r\nline two")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Except in the 429 row the peer stays connected and silent for up to 10 s after its answer. A
    // client that insisted on the missing 92 of 100 bytes would sit out that hold and fail the
    // time check below.
    RawPeer peer(c.answer, c.closeAfterAnswer);
    auto d = dial(peer.url());
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.error, c.error);
    // Within about a second of the status, not the 45 s of the whole dial.
    EXPECT_LT(d.took, 10s);
  }
}

}  // namespace
}  // namespace feed::net
