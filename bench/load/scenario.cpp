// Pieces both scenarios share: see scenario.h.
#include "scenario.h"

#include <simdjson.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <sstream>

namespace feedload {

namespace asio = boost::asio;

// Everything the service talks to sits on one loopback port, and only the path (/hub, /binance,
// /coinbase) tells the connections apart, so one LoadServer can play all of them. A metricsPort of
// 0 leaves out the metrics line.
std::string feedConfig(const Options& opt, std::uint16_t port, bool binance, bool coinbase,
                       std::uint16_t metricsPort) {
  std::string base = "127.0.0.1:" + std::to_string(port);
  std::ostringstream c;
  // Outside the paced mode opt.dryRun is ignored: the saturated run waits for snapshots at the hub
  // and would never see its books become ready without them.
  c << "# written by feedload for one run\nname: feedload\ndry_run: "
    << (opt.dryRun && opt.mode == "paced" ? "true" : "false") << "\n";
  if (metricsPort != 0) c << "metrics_listen: 127.0.0.1:" << metricsPort << "\n";
  c << "norvane_ws_url: ws://" << base << "/hub\n";
  c << "book_depth: " << opt.depth << "\nsymbols:\n";
  // Numbering starts at 1, as in runSaturated, so both sides derive the same names from
  // symbolNames.
  for (int i = 1; i <= opt.symbols; ++i) c << "  - " << symbolNames(i).canonical << "\n";
  c << "venues:\n";
  if (binance) {
    c << "  - name: binance_futures\n    ws_url: ws://" << base << "/binance\n";
    c << "    rest_url: http://" << base << "/binance\n    symbols:\n";
    for (int i = 1; i <= opt.symbols; ++i)
      c << "      " << symbolNames(i).canonical << ": " << symbolNames(i).binance << "\n";
  }
  if (coinbase) {
    c << "  - name: coinbase\n    ws_url: ws://" << base << "/coinbase\n    symbols:\n";
    for (int i = 1; i <= opt.symbols; ++i)
      c << "      " << symbolNames(i).canonical << ": " << symbolNames(i).coinbase << "\n";
  }
  // Relative: the files land in the run's directory, which goes with the run.
  if (opt.record) c << "record:\n  enabled: true\n  dir: recordings\n";
  return c.str();
}

// Counters are the difference between sample a (before) and b (after), while memory is read from b
// alone. For example, 2 CPU seconds over 1,000,000 frames give 2 us per frame and 500,000 frames
// per CPU second. A zero divisor yields 0 instead of infinity.
void addProcessFigures(Result& r, const ProcSample& a, const ProcSample& b, double frames) {
  double cpuSec = static_cast<double>(b.cpuNs - a.cpuNs) / 1e9;
  double tickSec = static_cast<double>(b.cpuTicksNs - a.cpuTicksNs) / 1e9;
  double ctx = static_cast<double>(b.voluntaryCtx - a.voluntaryCtx) +
               static_cast<double>(b.involuntaryCtx - a.involuntaryCtx);
  r.set("feed_cpu_s", cpuSec);
  r.set("feed_cpu_s_utime_stime", tickSec);
  r.set("cpu_us_per_frame", frames > 0 ? cpuSec * 1e6 / frames : 0);
  r.set("frames_per_cpu_s", cpuSec > 0 ? frames / cpuSec : 0);
  r.set("ctx_switches_per_frame", frames > 0 ? ctx / frames : 0);
  r.set("involuntary_ctx_switches", static_cast<double>(b.involuntaryCtx - a.involuntaryCtx));
  r.set("rss_mib", static_cast<double>(b.rssKb) / 1024);
  r.set("rss_peak_mib", static_cast<double>(b.hwmKb) / 1024);
}

namespace {
// A plain text search for the first match, not a JSON parse: key must hold the exact spelling up
// to and including the value's opening quote. The result is a view into frame and must not outlive
// it; a missing key or closing quote gives an empty view.
std::string_view quotedAfter(std::string_view frame, std::string_view key) {
  auto pos = frame.find(key);
  if (pos == std::string_view::npos) return {};
  pos += key.size();
  auto end = frame.find('"', pos);
  if (end == std::string_view::npos) return {};
  return frame.substr(pos, end - pos);
}
}  // namespace

std::string_view envelopeType(std::string_view frame) { return quotedAfter(frame, R"("type":")"); }

std::string_view envelopeSymbol(std::string_view frame) {
  std::string_view topic = quotedAfter(frame, R"("topic":"market.feed.)");
  // Cuts at the last dot, so a symbol may contain dots itself: "A.B.snapshot" gives "A.B".
  auto dot = topic.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : topic.substr(0, dot);
}

std::string_view envelopeTradeId(std::string_view frame) {
  return quotedAfter(frame, R"("trade_id":")");
}

// Returns an empty string when the books match, otherwise a description of the first difference.
// The snapshot must list bids and then asks, each in the generator's own order.
std::string compareSnapshot(std::string_view frame, const SynthBook& book, int depth) {
  simdjson::dom::parser parser;
  simdjson::padded_string text(frame);
  simdjson::dom::array levels;
  // simdjson carries a parse or lookup error along the chain, so this one test covers every step.
  if (parser.parse(text)["body"]["payload"]["book"].get(levels))
    return "snapshot without body.payload.book";
  std::vector<std::pair<double, double>> want;
  std::vector<std::string> side;
  int n = 0;
  for (auto it = book.bids().begin(); it != book.bids().end() && n < depth; ++it, ++n)
    want.emplace_back(priceValue(it->first), sizeValue(it->second)), side.push_back("bid");
  // Each side has its own limit: with depth 10, 12 bids and 7 asks make 17 expected levels.
  n = 0;
  for (auto it = book.asks().begin(); it != book.asks().end() && n < depth; ++it, ++n)
    want.emplace_back(priceValue(it->first), sizeValue(it->second)), side.push_back("ask");
  std::size_t i = 0;
  for (simdjson::dom::element level : levels) {
    double price = 0, size = 0;
    std::string_view s;
    if (level["price"].get(price) || level["size"].get(size) || level["side"].get(s))
      return "level " + std::to_string(i) + " malformed";
    // Must precede the comparison, which indexes side and want with i.
    if (i >= want.size()) return "more levels than the generator's " + std::to_string(want.size());
    // Doubles are compared exactly, with no tolerance.
    if (s != side[i] || price != want[i].first || size != want[i].second) {
      std::ostringstream o;
      // 17 significant digits keep two unequal doubles from printing alike.
      o.precision(17);
      o << "level " << i << ": got " << s << " " << price << " x " << size << ", want " << side[i]
        << " " << want[i].first << " x " << want[i].second;
      return o.str();
    }
    ++i;
  }
  // Reached when every level received matched, so only missing levels are left to detect.
  if (i != want.size()) return std::to_string(i) + " levels, want " + std::to_string(want.size());
  return {};
}

// Null when neither tool is selected or the selected one is not on the path; callers must test the
// pointer before finish().
std::unique_ptr<Watcher> syscallWatcher(const Options& opt, pid_t pid, const std::string& file) {
  if (opt.syscalls == "perf" && onPath("perf"))
    return std::make_unique<Watcher>(
        std::vector<std::string>{"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", file},
        pid, file);
  if (opt.syscalls == "strace" && onPath("strace"))
    return std::make_unique<Watcher>(std::vector<std::string>{"strace", "-c", "-f", "-o", file},
                                     pid, file);
  return nullptr;
}

// Goes by the option, not by whether a watcher ran, so output may be empty here.
void addSyscallFigures(Result& r, const Options& opt, const std::string& output, double frames) {
  if (opt.syscalls == "perf") {
    if (auto n = perfSyscallCount(output)) {
      r.set("syscalls_per_frame", frames > 0 ? static_cast<double>(*n) / frames : 0);
    } else {
      r.notes.push_back("perf stat gave no raw_syscalls:sys_enter count: " + output);
    }
  } else if (opt.syscalls == "strace") {
    r.notes.push_back("strace -c summary (the service runs far slower under strace):\n" + output);
  }
}

// Fractions count down to a microsecond: 0.5 waits 500 us.
asio::awaitable<void> sleepMs(double ms) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000)));
  // as_tuple returns the error as a value, dropped here, so a cancelled wait ends early without
  // throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace feedload
