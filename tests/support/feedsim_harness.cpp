// The simulator as a child process: see feedsim_harness.h.
#include "feedsim_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace feed::test {

// Uses plain blocking sockets and reports failure by returning the reply as it was constructed, so
// callers must look at the status. HTTP/1.0 with Connection: close lets the end of the stream mark
// the end of the body.
HttpReply httpGetLoopback(int port, const std::string& target) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv, not for the whole answer, so a slow but steady reply can take
  // longer.
  timeval tv{10, 0};  // a control call never takes long; a stuck simulator fails the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    // send may take just part of the request, hence the loop with off. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return reply;
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A signal that interrupts the wait is no end of the answer, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's close and a negative value is an error or the timeout; both end the
    // reading, and what has arrived is parsed below.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto headerEnd = raw.find("\r\n\r\n");
  auto space = raw.find(' ');
  if (headerEnd == std::string::npos || space == std::string::npos) return reply;
  // In "HTTP/1.0 200 OK" the first space is at 8, so atoi starts at 9 and stops at the next space
  // with 200.
  reply.status = std::atoi(raw.c_str() + space + 1);
  // The four bytes skipped are the blank line that ends the headers; the body may be empty.
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

// Names are compared without regard to case, and the first of several equal headers wins.
std::optional<std::string> HubConn::header(const char* name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return std::nullopt;
}

// The caller's arguments follow the port option. Waiting for the printed line means the port is
// known before any request is made; if it does not come within 20 seconds, the child's error
// output goes into the exception.
FeedSim::FeedSim(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.args = {"--port", "0"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  proc_ = Process::spawn(program, opts);
  auto line = proc_->waitForOutLine("listening on 127.0.0.1:", std::chrono::seconds(20));
  if (!line) throw std::runtime_error("feedsim did not start: " + proc_->err());
  port_ = std::atoi(line->c_str() + line->rfind(':') + 1);
}

// Answers other than 200 become exceptions that carry the status and body, so callers can use the
// returned text without checking.
std::string FeedSim::get(const std::string& target) const {
  HttpReply reply = request(target);
  if (reply.status != 200) {
    throw std::runtime_error("GET " + target + ": status " + std::to_string(reply.status) + " " +
                             reply.body);
  }
  return reply.body;
}

std::vector<HubConn> FeedSim::hubConns(bool withFrames) const {
  std::string body = get(withFrames ? "/control/hub/stats" : "/control/hub/stats?frames=0");
  // Built only on failure; it reads body by reference and quotes at most 200 characters of it.
  auto bad = [&] { return std::runtime_error("bad hub stats " + body.substr(0, 200)); };
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  // simdjson hands an earlier error on through the lookup, so bad JSON and a missing list both end
  // here.
  if (parser.parse(body)["connections"].get(list)) throw bad();
  std::vector<HubConn> out;
  for (simdjson::dom::element c : list) {
    HubConn h;
    // Read as 64-bit, the signed integer type simdjson offers, and narrowed to int below.
    std::int64_t n = 0, status = 0;
    std::string_view cid, mode;
    simdjson::dom::array headers, texts;
    if (c["n"].get(n) || c["status"].get(status) || c["open"].get(h.open) || c["cid"].get(cid) ||
        c["mode"].get(mode) || c["headers"].get(headers) || c["frame_count"].get(h.frameCount))
      throw bad();
    h.n = static_cast<int>(n);
    h.status = static_cast<int>(status);
    h.cid = std::string(cid);
    // The strings are copied out because the views refer to the parser's own memory, which is gone
    // when this function returns.
    h.mode = std::string(mode);
    for (simdjson::dom::element kv : headers) {
      std::string_view k, v;
      if (kv.at(0).get(k) || kv.at(1).get(v)) throw bad();
      h.headers.emplace_back(std::string(k), std::string(v));
    }
    if (withFrames) {
      // Looked up only when frames were requested, since their absence would otherwise count as a
      // bad answer.
      if (c["frames"].get(texts)) throw bad();
      for (simdjson::dom::element f : texts) {
        std::string_view t;
        if (f.get(t)) throw bad();
        h.frames.emplace_back(t);
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Letters, digits and - _ . ~ pass through; any other byte becomes % and two upper-case hex
// digits. For '&', 0x26, the high half gives 2 and the low half 6, so "%26", which keeps it from
// splitting the query.
std::string urlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace feed::test
