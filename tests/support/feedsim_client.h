// A feedsim process for integration tests: started on a free loopback port, driven through its
// /control/ endpoints, with the simulated hub's record of connections and frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace feed::test {

// One connection (or refused upgrade) as the simulated hub saw it.
struct HubConn {
  int n = 0;
  int status = 0;  // 101 once upgraded, else the refusal's status
  bool open = false;
  std::string cid;  // the reason of the ack it was sent, if any
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t frameCount = 0;
  std::vector<std::string> frames;  // in arrival order; empty when asked for counts only

  std::optional<std::string> header(const char* name) const;  // name without regard to case
};

class FeedSim {
 public:
  // Throws std::runtime_error when it does not start.
  explicit FeedSim(const std::string& binary, std::vector<std::string> args = {});

  int port() const { return port_; }
  std::string httpBase() const;                      // http://127.0.0.1:P
  std::string wsUrl(const std::string& path) const;  // ws://127.0.0.1:P<path>
  Process& process() { return *proc_; }

  // GET pathAndQuery; the body of a 200 answer, else throws std::runtime_error.
  std::string get(const std::string& pathAndQuery);
  // Sets the hub's mode: "mode=refuse&status=409&count=1".
  void hubMode(const std::string& query) { get("/control/hub?" + query); }
  std::vector<HubConn> hubConns(bool withFrames = true);

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// Percent-encodes s for a query value.
std::string urlEncode(const std::string& s);

}  // namespace feed::test
