// The simulator as a child process: see feedsim_harness.h.
#include "feedsim_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace feed::test {

HttpReply httpGetLoopback(int port, const std::string& target) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // a control call never takes long; a stuck simulator fails the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto headerEnd = raw.find("\r\n\r\n");
  auto space = raw.find(' ');
  if (headerEnd == std::string::npos || space == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + space + 1);
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

std::unique_ptr<Feedsim> Feedsim::start(const std::string& program,
                                        const std::vector<std::string>& args) {
  auto sim = std::unique_ptr<Feedsim>(new Feedsim());
  SpawnOptions opts;
  opts.args = {"--port", "0"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  sim->proc_ = Process::spawn(program, opts);
  auto line = sim->proc_->waitForOutLine("listening on 127.0.0.1:", std::chrono::seconds(20));
  if (!line) throw std::runtime_error("feedsim did not start: " + sim->proc_->err());
  sim->port_ = std::atoi(line->c_str() + line->rfind(':') + 1);
  return sim;
}

}  // namespace feed::test
