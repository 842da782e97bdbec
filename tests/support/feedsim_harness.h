// The simulator as a child process for integration tests: start it on an ephemeral loopback
// port, drive it through its /control/ endpoints and read the simulated hub's records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace feed::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// A blocking HTTP/1.0 GET of target ("/control/stats") on 127.0.0.1:port.
HttpReply httpGetLoopback(int port, const std::string& target);

// One connection (or refused upgrade) as the simulated hub saw it.
struct HubConn {
  int n = 0;
  int status = 0;  // 101 once upgraded, else the refusal's status
  bool open = false;
  std::string cid;   // the reason of the ack it was sent, if any
  std::string mode;  // the hub mode it was served under
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t frameCount = 0;
  std::vector<std::string> frames;  // in arrival order; empty when asked for counts only

  std::optional<std::string> header(const char* name) const;  // name without regard to case
};

class FeedSim {
 public:
  // Starts program (the feedsim binary) with args and waits for its listening line; throws
  // std::runtime_error when it does not come.
  explicit FeedSim(const std::string& program, const std::vector<std::string>& args = {});
  static std::unique_ptr<FeedSim> start(const std::string& program,
                                        const std::vector<std::string>& args = {}) {
    return std::make_unique<FeedSim>(program, args);
  }

  int port() const { return port_; }
  std::string wsBase() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string wsUrl(const std::string& path) const { return wsBase() + path; }
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }

  // GET target ("/control/stats"), whatever the answer.
  HttpReply request(const std::string& target) const { return httpGetLoopback(port_, target); }
  // The body of a 200 answer to GET target; throws std::runtime_error otherwise.
  std::string get(const std::string& target) const;

  // Sets the hub's mode: "mode=refuse&status=409&count=1".
  void hubMode(const std::string& query) const { get("/control/hub?" + query); }
  std::vector<HubConn> hubConns(bool withFrames = true) const;

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// Percent-encodes s for a query value.
std::string urlEncode(const std::string& s);

}  // namespace feed::test
