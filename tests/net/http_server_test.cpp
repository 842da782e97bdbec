// The operators' HTTP server on loopback: the requests it answers (methods, target forms,
// escapes), and how it holds connections while clients say nothing, trickle, vanish or do not
// read their answer, so that a probe is still answered.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace feed::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server on a loop thread of its own, as the service runs it.
class ServerThread {
 public:
  explicit ServerThread(HttpHandler handler) : ctx_(CancelContext::makeRoot()) {
    auto address = listening_.get_future();
    asio::co_spawn(
        io_,
        [this, h = std::move(handler)]() mutable -> asio::awaitable<void> {
          auto s = co_await HttpServer::listen("127.0.0.1", 0, std::move(h));
          if (!s) {
            listening_.set_value("");
            co_return;
          }
          server_ = std::move(*s);
          listening_.set_value(server_->localAddress());
          co_await server_->serve(ctx_);
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    const std::string a = address.get();
    if (a.empty()) throw std::runtime_error("the server did not listen");
    port_ = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~ServerThread() {
    // Connections still being answered are abandoned with the loop.
    asio::post(io_, [this] {
      ctx_->cancel();
      io_.stop();
    });
    thread_.join();
    server_.reset();
  }

  int port() const { return port_; }
  std::size_t connections() {
    return onLoop([this] { return server_->connections(); });
  }

 private:
  template <class F>
  decltype(std::declval<F&>()()) onLoop(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    return result.get();
  }

  asio::io_context io_;
  CancelPtr ctx_;
  std::promise<std::string> listening_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread thread_;
};

HttpAnswer healthOr404(std::string_view path) {
  HttpAnswer a;
  if (path == "/healthz") {
    a.body = "ok\n";
  } else {
    a.status = 404;
    a.body = "no " + std::string(path) + "\n";
  }
  return a;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A blocking client socket connected to the server; -1 when the connection failed. rcvbuf > 0
// shrinks the receive buffer (set before connecting, so the window is small from the start).
int connectTo(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool ended = false;  // the server ended the connection (FIN or reset) within the limit
};

Received readToEnd(int fd, std::chrono::milliseconds limit) {
  Received r;
  const auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the server has ended the connection within limit, having sent nothing.
bool endedWithin(int fd, std::chrono::milliseconds limit) {
  auto r = readToEnd(fd, limit);
  return r.ended && r.bytes.empty();
}

bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

struct Reply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // a head, and the server ended the connection after it
};

Reply exchange(int port, const std::string& request) {
  Reply reply;
  const int fd = connectTo(port);
  if (fd < 0 || !sendAll(fd, request)) {
    if (fd >= 0) ::close(fd);
    return reply;
  }
  auto r = readToEnd(fd, 5s);
  ::close(fd);
  const auto headEnd = r.bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  reply.complete = r.ended;
  const std::string head = r.bytes.substr(0, headEnd + 2);
  reply.body = r.bytes.substr(headEnd + 4);
  std::size_t at = head.find("\r\n");
  reply.statusLine = head.substr(0, at);
  for (at += 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = end + 2;
  }
  return reply;
}

TEST(HttpServerTest, AnswersTheMethodsAndTargetFormsClientsSend) {
  ServerThread server(healthOr404);
  struct Case {
    const char* name;
    std::string request;  // the request line; a Host header and the blank line follow
    std::string statusLine;
    std::string body;
    std::string contentLength;
    std::string allow = "";  // expected Allow header; empty: none
    std::string connection = "close";
  } cases[] = {
      {"GET", "GET /healthz HTTP/1.1", "HTTP/1.1 200 OK", "ok\n", "3"},
      {"query left out", "GET /healthz?verbose=1&x=%20 HTTP/1.1", "HTTP/1.1 200 OK", "ok\n", "3"},
      {"HEAD", "HEAD /healthz HTTP/1.1", "HTTP/1.1 200 OK", "", "3"},
      {"HEAD of a missing path", "HEAD /missing HTTP/1.1", "HTTP/1.1 404 Not Found", "", "12"},
      {"absolute form", "GET http://127.0.0.1:9102/healthz HTTP/1.1", "HTTP/1.1 200 OK", "ok\n",
       "3"},
      {"absolute form, scheme in capitals, query", "GET HTTP://localhost/healthz?x=1 HTTP/1.1",
       "HTTP/1.1 200 OK", "ok\n", "3"},
      {"absolute form, IPv6, https", "GET https://[::1]:9102/healthz HTTP/1.1", "HTTP/1.1 200 OK",
       "ok\n", "3"},
      {"absolute form, no path", "GET http://127.0.0.1:9102 HTTP/1.1", "HTTP/1.1 404 Not Found",
       "no /\n", "5"},
      {"HEAD in absolute form", "HEAD http://127.0.0.1/healthz HTTP/1.1", "HTTP/1.1 200 OK", "",
       "3"},
      {"percent-encoded letter", "GET /%68ealthz HTTP/1.1", "HTTP/1.1 200 OK", "ok\n", "3"},
      {"escapes in either case", "GET /health%7A HTTP/1.1", "HTTP/1.1 200 OK", "ok\n", "3"},
      {"escapes in absolute form", "GET http://127.0.0.1/%68ealth%7a HTTP/1.1", "HTTP/1.1 200 OK",
       "ok\n", "3"},
      {"escaped slash", "GET /%2Fhealthz HTTP/1.1", "HTTP/1.1 404 Not Found", "no //healthz\n",
       "13"},
      {"malformed escape", "GET /%zzhealthz HTTP/1.1", "HTTP/1.1 400 Bad Request",
       "bad request target\n", "19"},
      {"truncated escape", "GET /healthz%6 HTTP/1.1", "HTTP/1.1 400 Bad Request",
       "bad request target\n", "19"},
      {"other scheme", "GET ftp://127.0.0.1/healthz HTTP/1.1", "HTTP/1.1 400 Bad Request",
       "bad request target\n", "19"},
      {"absolute form without a host", "GET http:/healthz HTTP/1.1", "HTTP/1.1 400 Bad Request",
       "bad request target\n", "19"},
      {"asterisk form", "GET * HTTP/1.1", "HTTP/1.1 400 Bad Request", "bad request target\n", "19"},
      {"POST", "POST /healthz HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed: use GET or HEAD\n", "36", "GET, HEAD"},
      {"OPTIONS", "OPTIONS * HTTP/1.1", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed: use GET or HEAD\n", "36", "GET, HEAD"},
      {"HTTP/1.0, where closing is the default", "GET /healthz HTTP/1.0", "HTTP/1.0 200 OK", "ok\n",
       "3", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(server.port(), c.request + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.statusLine, c.statusLine);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-length"], c.contentLength);
    EXPECT_EQ(r.headers["allow"], c.allow);
    EXPECT_EQ(r.headers["connection"], c.connection);
  }
}

// Clients that hold connections the way a careless or hostile one does: idle ones connect and say
// nothing, slow ones send a byte of a request each second, and one the server drops connects
// again after 100 ms. Besides them, clients connect and vanish at a steady rate: some at once,
// some after a few bytes, some with a reset.
class Pressure {
 public:
  Pressure(int port, int idle, int slow, int vanishPerSecond) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) held_.push_back(Held{.slow = i >= idle});
    holder_ = std::thread([this] { hold(); });
    vanisher_ = std::thread([this, vanishPerSecond] { vanish(vanishPerSecond); });
  }
  ~Pressure() {
    stop_ = true;
    holder_.join();
    vanisher_.join();
  }
  std::size_t heldConnections() const { return open_; }
  std::size_t dropped() const { return dropped_; }  // held connections the server ended
  std::size_t vanished() const { return vanished_; }

 private:
  struct Held {
    bool slow = false;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next{};  // of the next connection attempt, or the next byte
  };

  void hold() {
    static constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<pollfd> polled;
    while (!stop_) {
      const auto now = Clock::now();
      polled.clear();
      for (auto& h : held_) {
        if (h.fd < 0 && now >= h.next) {
          h.fd = connectTo(port_);
          h.sent = 0;
          h.next = now + 1s;
        }
        if (h.fd >= 0 && h.slow && now >= h.next) {
          ::send(h.fd, kRequest.data() + h.sent % kRequest.size(), 1, MSG_NOSIGNAL);
          ++h.sent;
          h.next = now + 1s;
        }
        polled.push_back({h.fd, POLLIN, 0});  // a negative fd is left out by poll
      }
      open_ = static_cast<std::size_t>(
          std::count_if(held_.begin(), held_.end(), [](const Held& h) { return h.fd >= 0; }));
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < held_.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char buf[4096];
        if (::recv(held_[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        ::close(held_[i].fd);
        held_[i].fd = -1;
        held_[i].next = Clock::now() + 100ms;
        ++dropped_;
      }
    }
    for (auto& h : held_) {
      if (h.fd >= 0) ::close(h.fd);
    }
    open_ = 0;
  }

  void vanish(int perSecond) {
    const auto gap = std::chrono::microseconds(1'000'000 / perSecond);
    auto next = Clock::now();
    for (std::size_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(next += gap);
      const int fd = connectTo(port_);
      if (fd < 0) continue;
      if (i % 3 == 1) sendAll(fd, "GET /hea");
      if (i % 3 == 2) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
      ++vanished_;
    }
  }

  int port_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0}, dropped_{0}, vanished_{0};
  std::thread holder_, vanisher_;
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(HttpServerTest, ProbeIsAnsweredWhileIdleSlowAndVanishingClientsPress) {
  ServerThread server(healthOr404);
  const std::size_t before = openDescriptors();
  {
    Pressure pressure(server.port(), 64, 64, 100);
    ASSERT_TRUE(eventually([&] { return pressure.heldConnections() == 128; }, 5s));
    // Longer than the server's request deadline, so slow clients are dropped and come back.
    const auto until = Clock::now() + HttpServer::kClientDeadline + 2s;
    int probes = 0;
    while (Clock::now() < until) {
      const auto start = Clock::now();
      auto r = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      const auto took = Clock::now() - start;
      ++probes;
      EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << "probe " << probes;
      EXPECT_EQ(r.body, "ok\n");
      EXPECT_LT(took, 1s) << "probe " << probes;
      EXPECT_LE(server.connections(), HttpServer::kMaxClients);
      // The test's own clients hold at most 128 + 2 descriptors; the server at most its cap.
      EXPECT_LE(openDescriptors(), before + 128 + 2 + HttpServer::kMaxClients);
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_GE(probes, 10);
    EXPECT_GT(pressure.dropped(), 64u);  // the server made room and enforced its deadline
    EXPECT_GT(pressure.vanished(), 300u);
  }
  // Every client gone: the server holds nothing, and every descriptor it opened is closed.
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, 10s)) << server.connections();
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }, 10s))
      << openDescriptors() << " descriptors, " << before << " before";
}

TEST(HttpServerTest, AtTheCapTheClientWaitingLongestForItsRequestMakesRoom) {
  ServerThread server(healthOr404);
  const std::size_t before = openDescriptors();
  std::vector<int> held;
  for (std::size_t i = 0; i < HttpServer::kMaxClients; ++i) {
    held.push_back(connectTo(server.port()));
    ASSERT_GE(held.back(), 0);
    // One at a time, so that the server's order of arrival is this one.
    ASSERT_TRUE(eventually([&] { return server.connections() == i + 1; }, 5s)) << i;
  }
  if (!held.empty()) sendAll(held[0], "GET /hea");  // trickling counts as waiting, too

  // A newcomer in the middle of its request takes the place of the first client.
  const int late = connectTo(server.port());
  ASSERT_TRUE(sendAll(late, "GET /hea"));
  EXPECT_TRUE(endedWithin(held[0], 2s));
  EXPECT_TRUE(stillOpen(held[1]));
  EXPECT_EQ(server.connections(), HttpServer::kMaxClients);

  // A probe takes the place of the next one and is answered.
  auto r = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(endedWithin(held[1], 2s));
  EXPECT_TRUE(stillOpen(held[2]));

  // The newcomer finishes its request and is answered: it was never the oldest.
  ASSERT_TRUE(sendAll(late, "lthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = readToEnd(late, 5s);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.bytes;

  ::close(late);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, 10s)) << server.connections();
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }, 10s))
      << openDescriptors() << " descriptors, " << before << " before";
}

TEST(HttpServerTest, AClientThatDoesNotReadItsAnswerHoldsItsPlaceNoLongerThanTheWriteDeadline) {
  constexpr std::size_t kBig = 32u << 20;  // far beyond what the socket buffers take
  ServerThread server([](std::string_view path) {
    HttpAnswer a;
    a.body = path == "/big" ? std::string(kBig, 'b') : "ok\n";
    return a;
  });
  const int fd = connectTo(server.port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }, 2s));
  // Meanwhile another client is answered.
  EXPECT_EQ(exchange(server.port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok\n");

  EXPECT_TRUE(
      eventually([&] { return server.connections() == 0; }, HttpServer::kClientDeadline + 5s));
  EXPECT_LT(Clock::now() - start, HttpServer::kClientDeadline + 2s);
  // What the client reads now is the part of the answer that got out, then the end.
  auto r = readToEnd(fd, 10s);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(r.bytes.size(), kBig);
  ::close(fd);
}

}  // namespace
}  // namespace feed::net
