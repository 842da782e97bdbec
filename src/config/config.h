// The service's configuration: records, defaults, loading and validation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/venue_table.h"
#include "util/result.h"

namespace feed {

namespace yaml {
struct Node;
}

// How the composite quote is formed (the strategies live with the composite).
enum class StrategyKind { weightedMedian, merge };

// The strategy named in the configuration, with its band checked: "weighted_median" (depthBps >
// 0) or "merge".
Result<StrategyKind> strategyKind(std::string_view name, double depthBps);

struct VenueConfig {
  std::string name;     // a name in the venue table (venue_table.h), e.g. "coinbase"
  std::string wsUrl;    // "ws_url"; validation fills in the registry default when empty
  std::string restUrl;  // "rest_url"; likewise
  std::map<std::string, std::string> symbols;  // canonical -> native
};

// Recording what the venues send (record/recorder.h).
struct RecordConfig {
  bool enabled = false;
  std::string dir = "recordings";  // relative paths from the working directory
  std::int64_t maxFileMb = 256;    // a file's compressed size before the next one starts
  std::int64_t maxFileMinutes = 60;
  std::int64_t queueMb = 16;  // message bytes waiting for the writer thread
};

struct Config {
  std::string norvaneWsUrl = "ws://127.0.0.1:8080/ws";
  std::string norvaneApiKey;
  std::string name = "feed";
  std::vector<std::string> symbols;
  std::vector<VenueConfig> venues;
  std::string strategy = "weighted_median";
  double strategyDepthBps = 25;
  std::int64_t staleAfterMs = 5000;
  std::int64_t snapshotIntervalMs = 10;
  std::int64_t bookDepth = 40;
  bool tradeDurable = false;
  std::int64_t tradeTtl = 86400;
  std::int64_t reconnectBaseMs = 500;
  std::int64_t reconnectMaxMs = 30000;
  bool dryRun = false;
  bool autoStart = true;
  // host:port of the HTTP server for /metrics and /healthz; empty: no server.
  std::string metricsListen;
  RecordConfig record;
  // Keys of the single-exchange layout; a file that still sets them is rejected.
  std::string legacyCoinbaseWsUrl;
  std::string legacyExchange;
  std::vector<std::string> legacyChannels;
};

// The accepted venue names and their default endpoints (a row of venue_table.h); nullptr for an
// unknown name.
const VenueFacts* venueDefaults(std::string_view name);

// Defaults, then the file at path (a missing file leaves the defaults), the name fallback, the
// NORVANE_API_KEY override and validation. Errors are returned without a prefix.
Result<Config> loadConfig(const std::string& path);

// Checks the record and fills in each venue's default URLs; the first failing check's error.
Status validate(Config& cfg);

// Decoding from a parsed YAML tree: keys by exact name, unknown keys ignored.
Status decodeNode(const yaml::Node& n, Config& out);
Status decodeNode(const yaml::Node& n, VenueConfig& out);
Status decodeNode(const yaml::Node& n, RecordConfig& out);

}  // namespace feed
