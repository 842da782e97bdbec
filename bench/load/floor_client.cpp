// The floor client: see floor_client.h. Plain sockets and epoll, no Asio: it is the measure of
// what the kernel and the traffic cost, so it carries no machinery of its own to speak of.
#include "floor_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace feedload {
namespace {

constexpr std::size_t kReadSize = 64u << 10;
volatile std::sig_atomic_t stopRequested = 0;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A client frame: masked, as the protocol wants, with a zero key so that the payload goes as is.
void appendMaskedText(std::string& out, std::string_view payload) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift : {8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
  }
  out.append(4, '\0');
  out.append(payload);
}

// A blocking connect and upgrade; the bytes read past the answer's head start the frames.
int dialWebsocket(std::uint16_t port, const std::string& target, std::string& early) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !sendAll(fd, request)) {
    ::close(fd);
    return -1;
  }
  std::string in;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (in.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  early = in.substr(headEnd + 4);
  return fd;
}

// What the first bytes of a venue message say: a trade or not. A look at the head, no parse.
bool isTrade(std::string_view payload) {
  std::string_view head = payload.substr(0, 64);
  return head.rfind(R"({"type":"match")", 0) == 0 ||
         head.find(R"(@aggTrade")") != std::string_view::npos;
}

struct Connection {
  int fd = -1;
  bool venue = false;  // the hub's connection only needs draining
  std::vector<char> buf = std::vector<char>(2 * kReadSize);
  std::size_t end = 0;
};

// Counts the whole frames at the front of c's buffer, hands trades to out, keeps the rest.
std::uint64_t takeFrames(Connection& c, std::string& out) {
  std::uint64_t frames = 0;
  std::size_t pos = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(c.buf.data());
  while (c.end - pos >= 2) {
    const unsigned len7 = p[pos + 1] & 0x7f;
    const std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + lenBytes;  // server frames carry no mask
    if (c.end - pos < head) break;
    std::uint64_t len = len7 < 126 ? len7 : 0;
    for (std::size_t i = 0; i < lenBytes; ++i) len = (len << 8) | p[pos + 2 + i];
    if (c.end - pos - head < len) {
      if (c.buf.size() < head + len) c.buf.resize(head + len);
      break;
    }
    ++frames;
    std::string_view payload(c.buf.data() + pos + head, len);
    if (c.venue && (p[pos] & 0x0f) == 0x1 && isTrade(payload)) appendMaskedText(out, payload);
    pos += head + len;
  }
  if (pos > 0) {
    std::memmove(c.buf.data(), c.buf.data() + pos, c.end - pos);
    c.end -= pos;
  }
  return frames;
}

std::uint64_t digitsAfter(std::string_view text, std::string_view key, bool& found) {
  auto at = text.find(key);
  found = at != std::string_view::npos;
  std::uint64_t v = 0;
  if (!found) return v;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return v;
}

}  // namespace

std::string floorTradeId(std::string_view message) {
  bool found = false;
  if (message.find(R"("e":"aggTrade")") != std::string_view::npos) {
    auto id = digitsAfter(message, R"(,"a":)", found);
    return found ? "binance_futures:" + std::to_string(id) : std::string();
  }
  if (message.rfind(R"({"type":"match")", 0) == 0) {
    auto id = digitsAfter(message, R"("trade_id":)", found);
    return found ? "coinbase:" + std::to_string(id) : std::string();
  }
  return {};
}

int runFloorClient(std::uint16_t port, const std::string& venues) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };  // no SA_RESTART: epoll_wait returns
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::vector<std::pair<std::string, bool>> targets = {{"/hub", false}};
  if (venues != "coinbase") {
    targets.emplace_back("/binance/public/stream?streams=floor", true);
    targets.emplace_back("/binance/market/stream?streams=floor", true);
  }
  if (venues != "binance") targets.emplace_back("/coinbase", true);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<Connection>> conns;
  std::string toHub;
  std::uint64_t frames = 0;
  for (const auto& [target, venue] : targets) {
    auto c = std::make_unique<Connection>();
    std::string early;
    c->fd = dialWebsocket(port, target, early);
    if (c->fd < 0) {
      std::fprintf(stderr, "floor: could not open %s\n", target.c_str());
      return 1;
    }
    c->venue = venue;
    if (target == "/coinbase") {  // the server starts this stream after the first message
      std::string subscribe;
      appendMaskedText(subscribe, R"({"type":"subscribe"})");
      if (!sendAll(c->fd, subscribe)) return 1;
    }
    std::copy(early.begin(), early.end(), c->buf.begin());
    c->end = early.size();
    frames += takeFrames(*c, toHub);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    conns.push_back(std::move(c));
  }
  const int hubFd = conns.front()->fd;
  std::vector<std::chrono::steady_clock::time_point> readTimes;  // of this wake-up's trades

  // The time from the read that brought trades to the write that handed them on, as the service
  // times its own (feed_trade_publish_seconds): one sample per trade.
  std::vector<std::int64_t> readToWriteNs;
  readToWriteNs.reserve(1u << 20);
  epoll_event events[8];
  int status = 0;
  while (!stopRequested) {
    int n = ::epoll_wait(ep, events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Connection*>(events[i].data.ptr);
      if (c.buf.size() - c.end < kReadSize) c.buf.resize(c.end + kReadSize);
      ssize_t got = ::recv(c.fd, c.buf.data() + c.end, kReadSize, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        stopRequested = 1;
        break;
      }
      const auto readAt = std::chrono::steady_clock::now();
      c.end += static_cast<std::size_t>(got);
      const std::size_t before = toHub.size();
      frames += takeFrames(c, toHub);
      if (toHub.size() != before) readTimes.push_back(readAt);
    }
    // The trades of one wake-up go out in one write, as the service batches its envelopes.
    if (!toHub.empty()) {
      if (!sendAll(hubFd, toHub)) break;
      const auto written = std::chrono::steady_clock::now();
      for (auto t : readTimes) readToWriteNs.push_back((written - t).count());
      toHub.clear();
    }
    readTimes.clear();
  }
  std::fprintf(stderr, "floor: %llu frames\n", static_cast<unsigned long long>(frames));
  std::sort(readToWriteNs.begin(), readToWriteNs.end());
  if (!readToWriteNs.empty()) {
    auto at = [&](double q) {
      auto i = static_cast<std::size_t>(q * static_cast<double>(readToWriteNs.size() - 1));
      return static_cast<double>(readToWriteNs[i]) / 1000;
    };
    std::fprintf(stderr, "floor: read_to_write_us p50 %.3f p99 %.3f\n", at(0.5), at(0.99));
  }
  for (auto& c : conns) ::close(c->fd);
  ::close(ep);
  return status;
}

}  // namespace feedload
