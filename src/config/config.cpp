// Loading and validating the configuration: see config.h.
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "config/expand.h"
#include "config/listen_address.h"
#include "config/yaml.h"
#include "util/file.h"
#include "util/log.h"
#include "util/text.h"

namespace feed {

// Builds a Config in layers: built-in defaults, then the YAML file, then a fallback for an empty
// name and the API key from the environment, and last the checks in validate. The decodeNode
// overloads only copy values into fields; ranges and rules that span several fields are judged
// afterwards, when the whole record is known. validate also writes to the record: it fills in
// empty venue URLs, and has to do so before checkPorts reads them. Errors travel back as values,
// and the first one ends the work.
Result<StrategyKind> strategyKind(std::string_view name, double depthBps) {
  if (name == "merge") return StrategyKind::merge;
  if (name == "weighted_median") {
    // Written so that a NaN band (".nan" in the file) is refused too.
    if (!(depthBps > 0)) return Error{"`strategy_depth_bps` must be > 0"};
    return StrategyKind::weightedMedian;
  }
  return Error{"unknown strategy " + quote(name) + " (want weighted_median or merge)"};
}
namespace {

// The working directory as the shell names it: $PWD when that is absolute and the same
// directory as ".", else the resolved path (the rule of Go's os.Getwd). Started from a release
// symlink, the service keeps the link's name instead of the current release's.
std::string workingDir() {
  if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
    struct stat named, dot;
    // Equal device and inode numbers show that both paths lead to the same directory. A PWD that
    // no longer matches the current directory fails this test, and the resolved path is used
    // instead.
    if (::stat(pwd, &named) == 0 && ::stat(".", &dot) == 0 && named.st_dev == dot.st_dev &&
        named.st_ino == dot.st_ino)
      return pwd;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

std::string workingDirName() {
  std::string s = workingDir();
  if (s.empty()) return "";
  // The base name as the shell sees it: "/" stays "/", a trailing slash is ignored.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  // "/srv/feed/" has lost its trailing slash by now and gives "feed". Text without a slash would
  // come back whole, since npos + 1 wraps round to 0.
  return s.substr(s.rfind('/') + 1);
}

// An explicit port outside 1-65535 in url, as written; empty when the port is fine, absent, or
// the URL does not parse (the dial reports that). Such a port would not be refused later: it
// would be dialled wrapped round to 16 bits, that is some other port.
std::string badPort(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // A URL with a colon but no digits after it has an empty port, which is treated like an absent
  // one.
  if (!u || !u->has_port() || u->port().empty()) return "";
  std::string_view port = u->port();  // digits only
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next step and can never exceed
    // 655359, which fits 32 bits however long the text is. 70000 is caught at its fifth digit. The
    // message shows no more than 20 digits.
    if (value > 65535) return std::string(port.substr(0, 20)) + (port.size() > 20 ? "..." : "");
  }
  // Zero gets this far in any spelling, such as "0" or "000", and is handed back as written.
  return value == 0 ? std::string(port) : "";
}

// Runs as the last step of validate, when empty venue URLs already hold their defaults, so those
// are checked as well. Venue indexes in the messages count from 0.
Status checkPorts(const Config& cfg) {
  constexpr std::string_view kRange = "is out of range (want 1 to 65535)";
  if (auto p = badPort(cfg.norvaneWsUrl); !p.empty())
    return Error{fmt::format("`norvane_ws_url` port {} {}", p, kRange)};
  for (size_t i = 0; i < cfg.venues.size(); ++i) {
    const VenueConfig& v = cfg.venues[i];
    if (auto p = badPort(v.wsUrl); !p.empty())
      return Error{fmt::format("venues[{}]: `ws_url` port {} {}", i, p, kRange)};
    if (auto p = badPort(v.restUrl); !p.empty())
      return Error{fmt::format("venues[{}]: `rest_url` port {} {}", i, p, kRange)};
  }
  return {};
}

// Checked whether or not recording is on, so that switching it on never meets a bad value.
Status validateRecord(const RecordConfig& r) {
  if (r.dir.empty()) return Error{"`record.dir` must not be empty"};
  const std::pair<std::string_view, std::int64_t> ranged[] = {
      {"max_file_mb", r.maxFileMb},
      {"max_file_minutes", r.maxFileMinutes},
      {"queue_mb", r.queueMb},
  };
  // The upper bound keeps the byte and nanosecond products far inside 64 bits.
  constexpr std::int64_t kMax = 1'000'000;
  // At the limit, a million minutes is 6e16 nanoseconds, against about 9.2e18 for the largest
  // signed 64-bit value.
  for (const auto& [key, value] : ranged)
    if (value <= 0 || value > kMax)
      return Error{fmt::format("`record.{}` must be between 1 and {}", key, kMax)};
  return {};
}

}  // namespace

const VenueFacts* venueDefaults(std::string_view name) { return venueFacts(name); }

Status decodeNode(const yaml::Node& n, VenueConfig& out) {
  return yaml::forEachEntry(
      n, [&](std::string_view key, const yaml::Node&, const yaml::Node& v) -> Status {
        using yaml::decodeNode;
        if (key == "name") return decodeNode(v, out.name);
        if (key == "ws_url") return decodeNode(v, out.wsUrl);
        if (key == "rest_url") return decodeNode(v, out.restUrl);
        if (key == "symbols") return decodeNode(v, out.symbols);
        return {};  // keys the record does not know are ignored
      });
}

Status decodeNode(const yaml::Node& n, RecordConfig& out) {
  return yaml::forEachEntry(
      n, [&](std::string_view key, const yaml::Node&, const yaml::Node& v) -> Status {
        using yaml::decodeNode;
        if (key == "enabled") return decodeNode(v, out.enabled);
        if (key == "dir") return decodeNode(v, out.dir);
        if (key == "max_file_mb") return decodeNode(v, out.maxFileMb);
        if (key == "max_file_minutes") return decodeNode(v, out.maxFileMinutes);
        if (key == "queue_mb") return decodeNode(v, out.queueMb);
        return {};
      });
}

// A key that the file does not mention leaves its field untouched, so the field keeps whatever
// value out came in with. This is how the defaults survive a file that sets only a few keys.
Status decodeNode(const yaml::Node& n, Config& out) {
  return yaml::forEachEntry(
      n, [&](std::string_view key, const yaml::Node&, const yaml::Node& v) -> Status {
        using yaml::decodeNode;
        if (key == "norvane_ws_url") return decodeNode(v, out.norvaneWsUrl);
        if (key == "norvane_api_key") return decodeNode(v, out.norvaneApiKey);
        if (key == "name") return decodeNode(v, out.name);
        if (key == "symbols") return decodeNode(v, out.symbols);
        if (key == "venues") return decodeNode(v, out.venues);
        if (key == "strategy") return decodeNode(v, out.strategy);
        if (key == "strategy_depth_bps") return decodeNode(v, out.strategyDepthBps);
        if (key == "stale_after_ms") return decodeNode(v, out.staleAfterMs);
        if (key == "snapshot_interval_ms") return decodeNode(v, out.snapshotIntervalMs);
        if (key == "book_depth") return decodeNode(v, out.bookDepth);
        if (key == "trade_durable") return decodeNode(v, out.tradeDurable);
        if (key == "trade_ttl") return decodeNode(v, out.tradeTtl);
        if (key == "reconnect_base_ms") return decodeNode(v, out.reconnectBaseMs);
        if (key == "reconnect_max_ms") return decodeNode(v, out.reconnectMaxMs);
        if (key == "dry_run") return decodeNode(v, out.dryRun);
        if (key == "auto_start") return decodeNode(v, out.autoStart);
        if (key == "metrics_listen") return decodeNode(v, out.metricsListen);
        // The using declaration above hides this namespace's own overloads inside the lambda. The
        // one for RecordConfig is still found, through argument-dependent lookup on the type of
        // out.record.
        if (key == "record") return decodeNode(v, out.record);
        // These three keys are decoded only so that validate can reject them. Without these lines
        // they would be ignored like any unknown key, and an old file would get no hint about the
        // new layout.
        if (key == "coinbase_ws_url") return decodeNode(v, out.legacyCoinbaseWsUrl);
        if (key == "exchange") return decodeNode(v, out.legacyExchange);
        if (key == "channels") return decodeNode(v, out.legacyChannels);
        return {};
      });
}

Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file is let through; a file that exists but cannot be opened is an error. With
  // the defaults alone, validate then stops at the empty symbols list, so a missing file still
  // ends in an error, just a later one.
  if (fd < 0 && errno != ENOENT) return Error{"open " + path + ": " + osErrorText(errno)};
  if (fd >= 0) {
    // Decoded into a copy, so a failure leaves nothing half-applied.
    Config loaded = cfg;
    Status st = decodeReader(fdReader(fd, path), loaded);
    ::close(fd);
    if (!st) return st.error();
    cfg = std::move(loaded);
  }
  if (cfg.name.empty()) {
    cfg.name = workingDirName();
    log::logf(
        "config: no `name:` set; falling back to {} (working directory) — set `name: {}` in "
        "config.yml",
        quote(cfg.name), cfg.name);
  }
  // A variable that is unset or empty leaves the key from the file in place.
  if (const char* key = std::getenv("NORVANE_API_KEY"); key && *key) cfg.norvaneApiKey = key;
  if (auto st = validate(cfg); !st) return st.error();
  return cfg;
}

// A failing check can leave earlier venues with their URLs already filled in. loadConfig returns
// only the error in that case and drops the record.
Status validate(Config& cfg) {
  if (!cfg.legacyCoinbaseWsUrl.empty() || !cfg.legacyExchange.empty() ||
      !cfg.legacyChannels.empty())
    return Error{
        "`coinbase_ws_url`, `exchange` and `channels` are no longer supported; list exchanges "
        "under `venues:` (see config.example.yml)"};
  if (cfg.symbols.empty()) return Error{"`symbols` must list at least one canonical symbol"};
  if (cfg.venues.empty()) return Error{"`venues` must list at least one venue"};

  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.venues.size(); ++i) {
    VenueConfig& v = cfg.venues[i];
    const VenueFacts* defaults = venueDefaults(v.name);
    // Has to come before the URLs are filled in, because defaults is dereferenced there.
    if (!defaults) return Error{fmt::format("venues[{}]: unknown venue {}", i, quote(v.name))};
    if (!seen.insert(v.name).second)
      return Error{fmt::format("venues[{}]: venue {} listed twice", i, quote(v.name))};
    if (v.wsUrl.empty()) v.wsUrl = defaults->wsUrl;
    if (v.restUrl.empty()) v.restUrl = defaults->restUrl;
    for (const auto& sym : cfg.symbols) {
      // Every venue must map every configured symbol to non-empty text. With the symbols BTC-USD
      // and ETH-USD, a venue that maps only BTC-USD fails on ETH-USD. Mappings for symbols that
      // are not configured are not looked at.
      auto it = v.symbols.find(sym);
      if (it == v.symbols.end() || it->second.empty())
        return Error{
            fmt::format("venue {}: no native symbol mapped for {} (add it under its "
                        "`symbols:`)",
                        quote(v.name), quote(sym))};
    }
  }

  // Only the check matters here; the resulting kind is dropped. The band is tested for
  // weighted_median alone, so merge passes with any value.
  if (auto kind = strategyKind(cfg.strategy, cfg.strategyDepthBps); !kind) return kind.error();

  const std::pair<std::string_view, std::int64_t> positive[] = {
      {"stale_after_ms", cfg.staleAfterMs},
      {"book_depth", cfg.bookDepth},
      {"reconnect_base_ms", cfg.reconnectBaseMs},
      {"reconnect_max_ms", cfg.reconnectMaxMs},
  };
  for (const auto& [key, value] : positive)
    if (value <= 0) return Error{fmt::format("`{}` must be > 0", key)};
  // Zero is accepted here, unlike for the values in the table above.
  if (cfg.snapshotIntervalMs < 0) return Error{"`snapshot_interval_ms` must be >= 0"};
  if (auto st = validateRecord(cfg.record); !st) return st;
  if (!cfg.metricsListen.empty()) {
    // Parsed only to test its form; the resulting address is not kept. An empty setting skips the
    // test because it means that no server is wanted.
    if (auto addr = parseListenAddress(cfg.metricsListen); !addr)
      return Error{
          fmt::format("`metrics_listen` {}: {} (want host:port, like 127.0.0.1:9102 or :9102)",
                      quote(cfg.metricsListen), addr.error().text)};
  }
  return checkPorts(cfg);
}

}  // namespace feed
