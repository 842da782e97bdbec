// What every simulated endpoint shares: the run options, scripted faults, and the interface the
// control endpoints use to reach a venue (or hub) simulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace feedsim {

struct Options {
  std::uint16_t port = 0;
  std::uint64_t seed = 1;
  double rate = 20.0;        // generated messages per second per product
  double replaySpeed = 0.0;  // > 0: replay at the capture's own pace times this; 0: paced by rate
  bool replayHeartbeats = true;
  std::size_t maxQueue = 20000;  // messages queued per websocket before it is dropped as too slow
  // A deep market (--deep-market): Binance books of kDeepLevels levels a side, far deeper than
  // the 1000 a snapshot can hold, and every reference price drifting this many bps a minute.
  bool deepMarket = false;
  double driftBpsPerMinute = 0;
  std::string replayCoinbase;
  std::string replayBinance;
  std::string replayBinanceRest;
  std::vector<std::string> replayRecording;  // feed's own recordings (files or directories)
  std::vector<std::string> faults;           // "venue:kind[:key=value,...]"
};

struct Fault {
  std::string venue;
  std::string kind;
  std::map<std::string, std::string> params;

  std::string text(const std::string& key, std::string fallback = {}) const;
  // The parameter as an integer; fallback when absent or not a number.
  std::int64_t number(const std::string& key, std::int64_t fallback) const;
  // A garbage fault's frame: "text" (else fallback), padded with spaces to "bytes" when that is
  // longer, so a frame far larger than any venue message costs no more than a query parameter.
  std::string garbage(std::string fallback) const;
};

// "binance:http_status:status=500,count=2" as given on the command line.
std::optional<Fault> parseFaultArg(const std::string& faultArg);

class VenueSim {
 public:
  virtual ~VenueSim() = default;
  virtual std::string name() const = 0;
  // Empty when the fault was accepted, else the reason it was not.
  virtual std::string applyFault(const Fault& fault) = 0;
  // The simulator's true book as a JSON object; nullopt for a symbol it does not know.
  virtual std::optional<std::string> bookJson(const std::string& symbol, int depth) = 0;
  // This simulator's counters and records as one JSON object.
  virtual std::string statsJson() const = 0;
  virtual void setPaused(bool paused) = 0;
};

}  // namespace feedsim
