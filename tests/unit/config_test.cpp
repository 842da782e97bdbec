// Loading the configuration file and validating the record: defaults, the name fallback, the
// API key override, venue defaults and every validation message in its order.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"
#include "process.h"
#include "scoped.h"
#include "util/log.h"

namespace feed {
namespace {

using test::ScopedEnv;

// Baseline that the validation tests alter one case at a time. It must itself pass validate(), or
// a failure could not be blamed on the change made. The order of the venues matters: cases index
// them, so venues[0] is coinbase and venues[1] is binance_futures. Both URLs of each venue are
// left empty for validate() to fill in.
Config validConfig() {
  Config c;
  c.symbols = {"BTC-USD", "ETH-USD"};
  c.venues = {
      VenueConfig{"coinbase", "", "", {{"BTC-USD", "BTC-USD"}, {"ETH-USD", "ETH-USD"}}},
      VenueConfig{"binance_futures", "", "", {{"BTC-USD", "BTCUSDT"}, {"ETH-USD", "ETHUSDT"}}},
  };
  return c;
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  // The hook holds `this`, so the object has to stay at one address while it is installed. Each
  // message is copied into a string of its own, since a string_view need not outlive the call.
  LogCapture() {
    log::setCaptureForTesting([this](std::string_view m) { lines.emplace_back(m); });
  }
  // The body runs before `lines` is destroyed, so the hook is gone before the vector it writes to.
  // It clears the hook and does not put back an earlier one, so two captures should not overlap.
  ~LogCapture() { log::setCaptureForTesting(nullptr); }
  std::vector<std::string> lines;
};

// Each case breaks a valid configuration and compares the whole error text. Cases with two faults
// pin which check comes first, because validate() reports a single message: swapping two checks in
// it can fail a test here even though both still work.
TEST(ValidateTest, MessagesInOrder) {
  struct Case {
    std::string name;
    // Edits the fresh copy in place; the copy is then handed to validate().
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"legacy url", [](Config& c) { c.legacyCoinbaseWsUrl = "wss://x"; },
       "`coinbase_ws_url`, `exchange` and `channels` are no longer supported; list exchanges under "
       "`venues:` (see config.example.yml)"},
      {"legacy exchange before empty symbols",
       [](Config& c) {
         // Two faults at once: the legacy message is expected, so the check for old keys has to
         // come before the one for empty symbols.
         c.legacyExchange = "coinbase";
         c.symbols.clear();
       },
       "`coinbase_ws_url`, `exchange` and `channels` are no longer supported; list exchanges under "
       "`venues:` (see config.example.yml)"},
      {"legacy channels with venues", [](Config& c) { c.legacyChannels = {"level2"}; },
       "`coinbase_ws_url`, `exchange` and `channels` are no longer supported; list exchanges under "
       "`venues:` (see config.example.yml)"},
      {"no symbols", [](Config& c) { c.symbols.clear(); },
       "`symbols` must list at least one canonical symbol"},
      {"no venues", [](Config& c) { c.venues.clear(); }, "`venues` must list at least one venue"},
      {"unknown venue", [](Config& c) { c.venues[1].name = "kraken"; },
       "venues[1]: unknown venue \"kraken\""},
      {"unknown venue quoted", [](Config& c) { c.venues[0].name = "a\"b\n"; },
       "venues[0]: unknown venue \"a\\\"b\\n\""},
      {"listed twice", [](Config& c) { c.venues[1] = c.venues[0]; },
       "venues[1]: venue \"coinbase\" listed twice"},
      {"mapping checked before a later duplicate",
       [](Config& c) {
         // Erased before the copy, so both entries are coinbase without ETH-USD. The mapping error
         // of venues[0] is expected, not "listed twice" for venues[1], which means a venue is
         // checked in full before the next one is looked at.
         c.venues[0].symbols.erase("ETH-USD");
         c.venues[1] = c.venues[0];
       },
       "venue \"coinbase\": no native symbol mapped for \"ETH-USD\" (add it under its `symbols:`)"},
      {"missing native symbol", [](Config& c) { c.venues[1].symbols.erase("BTC-USD"); },
       "venue \"binance_futures\": no native symbol mapped for \"BTC-USD\" (add it under its "
       "`symbols:`)"},
      {"empty native symbol", [](Config& c) { c.venues[1].symbols["ETH-USD"] = ""; },
       "venue \"binance_futures\": no native symbol mapped for \"ETH-USD\" (add it under its "
       "`symbols:`)"},
      {"unknown strategy before ranges",
       [](Config& c) {
         // Both the strategy and the book depth are bad; the strategy message has to win.
         c.strategy = "mean";
         c.bookDepth = 0;
       },
       "unknown strategy \"mean\" (want weighted_median or merge)"},
      {"weighted median needs depth", [](Config& c) { c.strategyDepthBps = 0; },
       "`strategy_depth_bps` must be > 0"},
      {"stale_after_ms", [](Config& c) { c.staleAfterMs = 0; }, "`stale_after_ms` must be > 0"},
      {"book_depth", [](Config& c) { c.bookDepth = 0; }, "`book_depth` must be > 0"},
      {"reconnect_base_ms", [](Config& c) { c.reconnectBaseMs = -1; },
       "`reconnect_base_ms` must be > 0"},
      {"reconnect_max_ms", [](Config& c) { c.reconnectMaxMs = 0; },
       "`reconnect_max_ms` must be > 0"},
      {"snapshot interval", [](Config& c) { c.snapshotIntervalMs = -1; },
       "`snapshot_interval_ms` must be >= 0"},
      {"NaN depth", [](Config& c) { c.strategyDepthBps = std::nan(""); },
       "`strategy_depth_bps` must be > 0"},
      // A port beyond 16 bits would be dialled wrapped round, that is some other port.
      {"hub port too high", [](Config& c) { c.norvaneWsUrl = "ws://127.0.0.1:99999/ws"; },
       "`norvane_ws_url` port 99999 is out of range (want 1 to 65535)"},
      {"venue port zero", [](Config& c) { c.venues[1].wsUrl = "ws://127.0.0.1:0"; },
       "venues[1]: `ws_url` port 0 is out of range (want 1 to 65535)"},
      {"rest port one past", [](Config& c) { c.venues[1].restUrl = "http://[::1]:65536/"; },
       "venues[1]: `rest_url` port 65536 is out of range (want 1 to 65535)"},
      {"port of many digits",
       [](Config& c) { c.venues[0].wsUrl = "ws://127.0.0.1:" + std::string(30, '9') + "/"; },
       "venues[0]: `ws_url` port 99999999999999999999... is out of range (want 1 to 65535)"},
      {"record dir", [](Config& c) { c.record.dir = ""; }, "`record.dir` must not be empty"},
      // Checked when recording is off too: switching it on must not meet a bad value.
      {"record file size", [](Config& c) { c.record.maxFileMb = 0; },
       "`record.max_file_mb` must be between 1 and 1000000"},
      {"record file age",
       [](Config& c) {
         // Recording is on here, while the neighbouring record cases leave the switch alone, so
         // the limits are covered in both states.
         c.record.enabled = true;
         // One past the upper limit of 1000000. The file size and queue cases probe the lower end,
         // with 0 and -5.
         c.record.maxFileMinutes = 1'000'001;
       },
       "`record.max_file_minutes` must be between 1 and 1000000"},
      {"record queue", [](Config& c) { c.record.queueMb = -5; },
       "`record.queue_mb` must be between 1 and 1000000"},
      {"port checked after the ranges",
       [](Config& c) {
         // Port 0 would be refused by itself, as "venue port zero" shows for the other venue. With
         // a bad depth as well, the depth message is expected, so ports are examined after the
         // numeric ranges.
         c.venues[0].wsUrl = "ws://127.0.0.1:0";
         c.bookDepth = 0;
       },
       "`book_depth` must be > 0"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since both the change and validate() write to it; a shared object
    // would carry one case's fault into the next.
    Config cfg = validConfig();
    c.change(cfg);
    Status st = validate(cfg);
    // Stops the test when validation passes unexpectedly, because the next line reads the error,
    // which is there only on failure.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text, c.want) << c.name;
  }
}

// Counterpart of MessagesInOrder: values at or near a limit, and combinations that look odd but
// have to pass. Tightening a check in validate() is likely to show up here first.
TEST(ValidateTest, Accepts) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
  } cases[] = {
      {"as built", [](Config&) {}},
      {"empty channels list", [](Config& c) { c.legacyChannels.clear(); }},
      {"merge without depth",
       [](Config& c) {
         // A depth of 0 is refused in MessagesInOrder, where the strategy keeps its default. It
         // passes here, so the depth check depends on the chosen strategy.
         c.strategy = "merge";
         c.strategyDepthBps = 0;
       }},
      {"snapshot interval 0", [](Config& c) { c.snapshotIntervalMs = 0; }},
      {"extra mapped symbols", [](Config& c) { c.venues[0].symbols["SOL-USD"] = "SOL-USD"; }},
      {"one venue", [](Config& c) { c.venues.pop_back(); }},
      {"max below base, any ttl",
       [](Config& c) {
         // The two reconnect delays are each checked for being positive but not against each
         // other, so a maximum of 1 passes with the base left as it was. The trade TTL has no
         // range check, so -5 passes too.
         c.reconnectMaxMs = 1;
         c.tradeTtl = -5;
       }},
      {"duplicate symbols", [](Config& c) { c.symbols.push_back("BTC-USD"); }},
      {"ports at the ends of the range",
       [](Config& c) {
         // 65535 and 1 are the outermost ports allowed; 65536 and 0 are refused in
         // MessagesInOrder.
         c.norvaneWsUrl = "ws://127.0.0.1:65535/ws";
         c.venues[0].wsUrl = "ws://127.0.0.1:1";
         // The colons inside the brackets belong to the IPv6 address and must not be taken for the
         // start of the port. A leading zero in the port is accepted.
         c.venues[1].restUrl = "http://[::1]:08080";
       }},
      {"empty port or none",
       [](Config& c) {
         // A colon with no digits after it counts as no port given, not as port 0, which would be
         // refused.
         c.norvaneWsUrl = "ws://127.0.0.1:/ws";
         c.venues[0].wsUrl = "wss://ws.example";
       }},
      {"a URL that does not parse is left to the dial",
       [](Config& c) { c.venues[0].wsUrl = "ws://127.0.0.1:99999/a b"; }},
  };
  for (const auto& c : cases) {
    Config cfg = validConfig();
    c.change(cfg);
    Status st = validate(cfg);
    // The streamed operands are evaluated only when the expectation fails, so the error is not
    // read from a passing status.
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text;
  }
}

// validate() also writes to the configuration: it fills in URLs that are empty and keeps those
// that are set. Here venues[1] keeps its own socket URL and still receives the default REST URL.
TEST(ValidateTest, FillsVenueDefaults) {
  Config cfg = validConfig();
  cfg.venues[1].wsUrl = "ws://127.0.0.1:9001";
  ASSERT_TRUE(validate(cfg).ok());
  EXPECT_EQ(cfg.venues[0].wsUrl, "wss://ws-feed.exchange.coinbase.com");
  // Coinbase has no default REST URL, so the field stays empty after validation.
  EXPECT_EQ(cfg.venues[0].restUrl, "");
  EXPECT_EQ(cfg.venues[1].wsUrl, "ws://127.0.0.1:9001");
  EXPECT_EQ(cfg.venues[1].restUrl, "https://fapi.binance.com");

  // The lookup returns a pointer that is null for an unknown name, hence the check before it is
  // dereferenced.
  ASSERT_NE(venueDefaults("binance_futures"), nullptr);
  EXPECT_EQ(venueDefaults("binance_futures")->wsUrl, "wss://fstream.binance.com");
  // Names match exactly: a capital letter is enough to miss.
  EXPECT_EQ(venueDefaults("Coinbase"), nullptr);
  EXPECT_EQ(venueDefaults(""), nullptr);
}

// Gives each test its own temporary directory and an environment without an API key. Without the
// latter, a key set in the shell running the tests would override the one in the file and break
// the checks on norvaneApiKey.
class LoadConfigTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  ScopedEnv apiKey{"NORVANE_API_KEY", std::nullopt};
  // Small configuration that loads: one symbol, mapped by one venue. It ends in a newline with the
  // nested block complete, so a test can append further top-level keys as plain text.
  static constexpr const char* kValid =
      "symbols: [BTC-USD]\n"
      "venues:\n"
      "  - name: coinbase\n"
      "    symbols: {BTC-USD: BTC-USD}\n";
};

// The first file sets its keys to values other than the defaults checked in the second half, so a
// key that was silently ignored would show up as a default. The closing `channels: []` is a legacy
// key, accepted because its list is empty.
TEST_F(LoadConfigTest, EveryKeyAndDefaults) {
  std::string path = dir.write("full.yml",
                               "norvane_ws_url: ws://127.0.0.1:9/ws\n"
                               "norvane_api_key: from-file\n"
                               "name: md\n"
                               "symbols: [BTC-USD, ETH-USD]\n"
                               "venues:\n"
                               "  - name: binance_futures\n"
                               "    ws_url: ws://127.0.0.1:1\n"
                               "    rest_url: http://127.0.0.1:2\n"
                               "    symbols: {BTC-USD: BTCUSDT, ETH-USD: ETHUSDT}\n"
                               "strategy: merge\n"
                               "strategy_depth_bps: 12.5\n"
                               "stale_after_ms: 1000\n"
                               "snapshot_interval_ms: 0\n"
                               "book_depth: 10\n"
                               "trade_durable: true\n"
                               "trade_ttl: 60\n"
                               "reconnect_base_ms: 100\n"
                               "reconnect_max_ms: 2000\n"
                               "dry_run: true\n"
                               "auto_start: false\n"
                               "record:\n"
                               "  enabled: true\n"
                               "  dir: /var/lib/feed/rec\n"
                               "  max_file_mb: 64\n"
                               "  max_file_minutes: 15\n"
                               "  queue_mb: 8\n"
                               "channels: []\n");
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  EXPECT_EQ(cfg->norvaneWsUrl, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(cfg->norvaneApiKey, "from-file");
  EXPECT_EQ(cfg->name, "md");
  EXPECT_EQ(cfg->symbols, (std::vector<std::string>{"BTC-USD", "ETH-USD"}));
  ASSERT_EQ(cfg->venues.size(), 1u);
  EXPECT_EQ(cfg->venues[0].wsUrl, "ws://127.0.0.1:1");
  EXPECT_EQ(cfg->venues[0].restUrl, "http://127.0.0.1:2");
  EXPECT_EQ(cfg->venues[0].symbols.at("ETH-USD"), "ETHUSDT");
  EXPECT_EQ(cfg->strategy, "merge");
  EXPECT_EQ(cfg->strategyDepthBps, 12.5);
  EXPECT_EQ(cfg->staleAfterMs, 1000);
  // Zero is a legal interval and has to come through as written, not be replaced by the default of
  // 10.
  EXPECT_EQ(cfg->snapshotIntervalMs, 0);
  EXPECT_EQ(cfg->bookDepth, 10);
  EXPECT_TRUE(cfg->tradeDurable);
  EXPECT_EQ(cfg->tradeTtl, 60);
  EXPECT_EQ(cfg->reconnectBaseMs, 100);
  EXPECT_EQ(cfg->reconnectMaxMs, 2000);
  EXPECT_TRUE(cfg->dryRun);
  EXPECT_FALSE(cfg->autoStart);
  EXPECT_TRUE(cfg->record.enabled);
  EXPECT_EQ(cfg->record.dir, "/var/lib/feed/rec");
  EXPECT_EQ(cfg->record.maxFileMb, 64);
  EXPECT_EQ(cfg->record.maxFileMinutes, 15);
  EXPECT_EQ(cfg->record.queueMb, 8);

  // The minimal file leaves out everything optional, so the values below are what a field keeps
  // when its key is absent.
  auto defaults = loadConfig(dir.write("min.yml", kValid));
  ASSERT_TRUE(defaults.ok()) << defaults.error().text;
  const Config fresh;
  EXPECT_EQ(defaults->norvaneWsUrl, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(defaults->name, "feed");
  EXPECT_EQ(defaults->strategy, "weighted_median");
  EXPECT_EQ(defaults->strategyDepthBps, 25);
  EXPECT_EQ(defaults->staleAfterMs, 5000);
  EXPECT_EQ(defaults->snapshotIntervalMs, 10);
  EXPECT_EQ(defaults->bookDepth, 40);
  EXPECT_EQ(defaults->tradeTtl, 86400);
  EXPECT_EQ(defaults->reconnectBaseMs, 500);
  EXPECT_EQ(defaults->reconnectMaxMs, 30000);
  EXPECT_FALSE(defaults->dryRun);
  EXPECT_TRUE(defaults->autoStart);
  EXPECT_FALSE(defaults->record.enabled);
  EXPECT_EQ(defaults->record.dir, "recordings");
  EXPECT_EQ(defaults->record.maxFileMb, 256);
  EXPECT_EQ(defaults->record.maxFileMinutes, 60);
  EXPECT_EQ(defaults->record.queueMb, 16);
  // Compared with a default-constructed Config instead of a literal: neither the file nor the
  // environment supplies a key, so the field must be untouched.
  EXPECT_EQ(defaults->norvaneApiKey, fresh.norvaneApiKey);
}

// Shows at which stage loading stops. A missing file is not an error in itself: loading carries on
// with nothing set and fails validation for lack of symbols, whereas an empty file gives "EOF".
// The type.yml and ref.yml cases list no venues, yet report the decoding or reference error, so
// both of those stages precede validation.
TEST_F(LoadConfigTest, FileErrors) {
  // A regular file, used below as if it were a directory to provoke "not a directory".
  std::string plain = dir.write("plain.txt", "x");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.path() + "/missing.yml", "`symbols` must list at least one canonical symbol"},
      {dir.write("empty.yml", ""), "EOF"},
      {plain + "/config.yml", "open " + plain + "/config.yml: not a directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir.write("type.yml", "symbols: [A]\nbook_depth: lots\n"),
       "yaml: line 2: cannot decode !!str `lots` as an integer"},
      {dir.write("ref.yml", "symbols: [A]\nname: ${file:" + dir.path() + "/absent}\n"),
       "config line 2: ${file:" + dir.path() + "/absent}: open " + dir.path() +
           "/absent: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(c.path);
    ASSERT_FALSE(cfg.ok()) << c.path;
    EXPECT_EQ(cfg.error().text, c.want) << c.path;
  }
}

TEST_F(LoadConfigTest, NameFallsBackToWorkingDirectory) {
  // An explicit empty string asks for the fallback; a missing or null name does not, as
  // NameWithoutValueStaysFeedSilently shows.
  std::string path = dir.write("data/config.yml", std::string(kValid) + "name: \"\"\n");
  LogCapture logs;
  // The name is taken from the process's working directory, so the test has to move there; the
  // relative path given to loadConfig() resolves against it as well.
  test::ScopedCwd cwd(dir.path() + "/data");
  auto cfg = loadConfig("config.yml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  EXPECT_EQ(cfg->name, "data");
  // Compares the whole list, so a second log line would fail the test too. The three escaped bytes
  // are the UTF-8 form of a long dash.
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "config: no `name:` set; falling back to \"data\" (working directory) "
                            "\xE2\x80\x94 set `name: data` in config.yml"});
}

// Started through a release symlink, the service keeps the link's name: $PWD is used when it
// names the working directory (absolute, same device and inode), the resolved path otherwise.
TEST_F(LoadConfigTest, NameFallbackPrefersPwdNamingTheWorkingDirectory) {
  std::string path = dir.write("releases/r1/config.yml", std::string(kValid) + "name: \"\"\n");
  // Creates a real directory with a different inode, so that a PWD naming it is absolute and valid
  // yet still rejected.
  dir.write("other/x", "");
  std::filesystem::create_symlink(dir.path() + "/releases/r1", dir.path() + "/current");
  struct Case {
    // An empty optional removes PWD from the environment for that case.
    std::optional<std::string> pwd;
    std::string want;
  } cases[] = {
      {dir.path() + "/current", "current"},
      {dir.path() + "/current/", "current"},
      {dir.path() + "/releases/r1", "r1"},
      {std::nullopt, "r1"},
      {"current", "r1"},              // not absolute
      {dir.path() + "/other", "r1"},  // another directory
      {dir.path() + "/missing", "r1"},
  };
  // Entering through the link leaves the system knowing only the resolved directory, releases/r1.
  // The name "current" can therefore come only from PWD, and r1 is the answer whenever PWD is
  // rejected. A trailing slash on PWD must not produce an empty name.
  test::ScopedCwd cwd(dir.path() + "/current");
  for (const auto& c : cases) {
    ScopedEnv pwd("PWD", c.pwd);
    LogCapture logs;
    auto cfg = loadConfig("config.yml");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text;
    EXPECT_EQ(cfg->name, c.want) << c.pwd.value_or("(unset)");
    ASSERT_EQ(logs.lines.size(), 1u);
    // The closing backtick is part of the search text, so a longer name that merely begins with
    // the wanted one does not match.
    EXPECT_NE(logs.lines[0].find("`name: " + c.want + "`"), std::string::npos) << logs.lines[0];
  }
}

// A venue's URL comes from a merged mapping rather than falling back to the public endpoint.
TEST_F(LoadConfigTest, MergeKeysReachTheVenues) {
  // Tries the merge key both before and after the venue's other keys. The second venue also sets
  // ws_url itself, so it should get port 9003 from its own key and the REST URL from the merged
  // block. The extra top-level `defaults` key, which holds the anchor, does not stop the load.
  auto cfg = loadConfig(dir.write("merge.yml",
                                  "defaults: &local\n"
                                  "  ws_url: ws://127.0.0.1:9001\n"
                                  "  rest_url: http://127.0.0.1:9002\n"
                                  "symbols: [BTC-USD]\n"
                                  "venues:\n"
                                  "  - <<: *local\n"
                                  "    name: binance_futures\n"
                                  "    symbols: {BTC-USD: BTCUSDT}\n"
                                  "  - name: coinbase\n"
                                  "    <<: *local\n"
                                  "    ws_url: ws://127.0.0.1:9003\n"
                                  "    symbols: {BTC-USD: BTC-USD}\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  ASSERT_EQ(cfg->venues.size(), 2u);
  EXPECT_EQ(cfg->venues[0].wsUrl, "ws://127.0.0.1:9001");
  EXPECT_EQ(cfg->venues[0].restUrl, "http://127.0.0.1:9002");
  EXPECT_EQ(cfg->venues[1].wsUrl, "ws://127.0.0.1:9003");  // its own key wins
  EXPECT_EQ(cfg->venues[1].restUrl, "http://127.0.0.1:9002");
}

TEST_F(LoadConfigTest, NameWithoutValueStaysFeedSilently) {
  // Three ways to give no value: key absent, key with nothing after it, and an explicit null. All
  // of them keep the default name and must not log the fallback message.
  for (std::string extra : {"", "name:\n", "name: ~\n"}) {
    // Declared inside the loop so that each pass sees just the lines of its own load.
    LogCapture logs;
    auto cfg = loadConfig(dir.write("n.yml", kValid + extra));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text;
    EXPECT_EQ(cfg->name, "feed") << extra;
    EXPECT_TRUE(logs.lines.empty()) << extra;
  }
}

// Precedence of the API key: a non-empty environment variable wins over the file and also serves
// when the file has no key. An empty variable counts as not set, so it cannot blank out the file's
// key.
TEST_F(LoadConfigTest, ApiKeyFromEnvironment) {
  std::string path = dir.write("k.yml", std::string(kValid) + "norvane_api_key: file-key\n");
  {
    // Placed in a block so that this override ends before the next one begins.
    ScopedEnv env("NORVANE_API_KEY", "");
    auto cfg = loadConfig(path);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->norvaneApiKey, "file-key");
  }
  {
    ScopedEnv env("NORVANE_API_KEY", "env-key");
    auto cfg = loadConfig(path);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->norvaneApiKey, "env-key");
    auto noFile = loadConfig(dir.write("k2.yml", kValid));
    ASSERT_TRUE(noFile.ok());
    EXPECT_EQ(noFile->norvaneApiKey, "env-key");
  }
}

// The configuration files shipped with the service load as they are.
TEST(ShippedConfigTest, LoadAndValidate) {
  // This test does not use the LoadConfigTest fixture, so it has to clear the variable itself.
  ScopedEnv apiKey("NORVANE_API_KEY", std::nullopt);
  auto def = loadConfig(test::sourceDir() + "/services/feed/config.yml");
  ASSERT_TRUE(def.ok()) << def.error().text;
  EXPECT_EQ(def->symbols, (std::vector<std::string>{"BTC-USD", "ETH-USD"}));
  ASSERT_EQ(def->venues.size(), 2u);
  EXPECT_EQ(def->venues[1].symbols.at("ETH-USD"), "ETHUSDT");
  // Dry run is off by default, so the shipped file has to switch it on explicitly; this fails if
  // that line is dropped.
  EXPECT_TRUE(def->dryRun);

  auto example = loadConfig(test::sourceDir() + "/config.example.yml");
  ASSERT_TRUE(example.ok()) << example.error().text;
}

}  // namespace
}  // namespace feed
