// The simulator as a child process for integration tests: start it on an ephemeral loopback
// port and talk to its control endpoints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace feed::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// A blocking HTTP/1.0 GET of target ("/control/stats") on 127.0.0.1:port.
HttpReply httpGetLoopback(int port, const std::string& target);

class Feedsim {
 public:
  // Starts program (the feedsim binary) with args and waits for its listening line; throws
  // std::runtime_error when it does not come.
  static std::unique_ptr<Feedsim> start(const std::string& program,
                                        const std::vector<std::string>& args = {});

  int port() const { return port_; }
  std::string wsBase() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
  HttpReply get(const std::string& target) const { return httpGetLoopback(port_, target); }
  Process& process() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace feed::test
