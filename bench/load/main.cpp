// feedload: the end-to-end load tool. It runs the service as a child against its own loopback
// venues and hub and reports what the service costs per frame. See --help.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "floor_client.h"
#include "scenario.h"

namespace {

// Parses the options, prepares the tool's own process, then runs the chosen scenario one or more
// times and prints the figures. main() calls parseOptions and pinSelf, sets the scheduling, and
// only then runOnce, because a child started by a run inherits the process settings. Each runOnce
// has an io_context of its own, and runs hand on nothing but their Result. Those are paired by
// recordOverhead or reduced to medians at the end. The exit status is 0 only if no run failed and
// the books, where checked, matched.
constexpr const char* kUsage = R"(usage: feedload [options]
  --mode saturated|paced   saturated: write pre-encoded book frames as fast as the service reads
                           them and check its books at the end; paced: a fixed rate of book frames
                           and trades (default saturated)
  --feed PATH              the service's binary (default build-release/feed)
  --venues V               binance, coinbase, or both (paced only; default binance, both when paced)
  --symbols N              symbols, 1 to 200 (default 1)
  --frames N               saturated: frames in all (default 300000)
  --changes N              level changes per book frame (default 10)
  --rate R                 paced: frames per second over all venues (default 10000)
  --seconds S              paced: length of the measuring window (default 20)
  --warmup S               paced: seconds before the window (default 3)
  --trade-share X          paced: share of frames that are trades (default 0.05)
  --depth N                the service's book_depth (default 40)
  --runs N                 repeat the run and report the medians too (default 1)
  --syscalls perf|strace|none  count system calls in the window (default perf)
  --perf-record FILE       saturated: perf record the service during the window into FILE
  --seed N                 seed of the generated books (default 1)
  --no-pin                 leave the service unpinned (default: pinned to CPU 0, the tool to 1)
  --nice N                 run the tool and the service at this niceness (default 0); a negative
                           one (privileged) keeps a busy shared machine from skewing latencies
  --fifo                   run the tool and the service under SCHED_FIFO (privileged): on a machine
                           busy with other work, latencies then show the service, not the queue
                           for the CPU
  --record                 the service records its venue input (record: in its configuration)
  --record-overhead        each run twice, without and with recording: both reports, then what
                           recording costs (CPU per frame, writer thread included, and memory)
  --dry-run                paced: the service prints its envelopes (dry_run) into a pipe the tool
                           reads, instead of publishing to the tool's hub
  --no-floor               paced: skip the floor client (by default it runs the same schedule
                           first, and the service's figures are also given as ratios to its own)
)";

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "feedload: " << message << "\n" << kUsage;
  std::exit(2);
}

// Numeric flags come through here as doubles and most callers cast them down: 1e6 is a valid
// --frames, and 2.9 for --symbols becomes 2. A seed above 2^53 may lose its low digits.
double number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    // stod stops at the first character it cannot use: for 10x it reads two of three, and the
    // value is refused. Text with no number, or one out of range, throws and ends in the same
    // error.
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  usageError("bad value " + text + " for " + flag);
}

feedload::Options parseOptions(int argc, char** argv) {
  feedload::Options o;
  // The default for venues depends on the mode, which may come later on the command line, so it is
  // settled after the loop.
  bool venuesGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value, so the loop does not see it as a flag. Whatever follows is taken,
    // even when it begins with dashes: --feed --record sets the path to --record.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usageError("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--record") {
      o.record = true;
    } else if (arg == "--record-overhead") {
      o.recordOverhead = true;
    } else if (arg == "--mode") {
      o.mode = next();
    } else if (arg == "--feed") {
      o.feed = next();
    } else if (arg == "--venues") {
      o.venues = next();
      venuesGiven = true;
    } else if (arg == "--symbols") {
      o.symbols = static_cast<int>(number(arg, next()));
    } else if (arg == "--frames") {
      o.frames = static_cast<std::int64_t>(number(arg, next()));
    } else if (arg == "--changes") {
      o.changes = static_cast<int>(number(arg, next()));
    } else if (arg == "--rate") {
      o.rate = number(arg, next());
    } else if (arg == "--seconds") {
      o.seconds = number(arg, next());
    } else if (arg == "--warmup") {
      o.warmup = number(arg, next());
    } else if (arg == "--trade-share") {
      o.tradeShare = number(arg, next());
    } else if (arg == "--depth") {
      o.depth = static_cast<int>(number(arg, next()));
    } else if (arg == "--runs") {
      o.runs = static_cast<int>(number(arg, next()));
    } else if (arg == "--syscalls") {
      o.syscalls = next();
    } else if (arg == "--perf-record") {
      o.perfRecord = next();
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint64_t>(number(arg, next()));
    } else if (arg == "--nice") {
      o.nice = static_cast<int>(number(arg, next()));
    } else if (arg == "--fifo") {
      o.fifo = true;
    } else if (arg == "--no-pin") {
      o.pin = false;
    } else if (arg == "--no-floor") {
      o.floor = false;
    } else if (arg == "--dry-run") {
      o.dryRun = true;
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (o.mode != "saturated" && o.mode != "paced") usageError("--mode is saturated or paced");
  // Has to come before the venue checks: an explicit --venues is kept, otherwise a paced run gets
  // both.
  if (o.mode == "paced" && !venuesGiven) o.venues = "both";
  if (o.venues != "binance" && o.venues != "coinbase" && o.venues != "both")
    usageError("--venues is binance, coinbase or both");
  if (o.mode == "saturated" && o.venues == "both")
    usageError("a saturated run reads one venue: --venues binance or coinbase");
  if (o.symbols < 1 || o.symbols > 200) usageError("--symbols must be 1 to 200");
  if (o.frames < o.symbols) usageError("--frames must be at least --symbols");
  if (o.changes < 1 || o.changes > 100) usageError("--changes must be 1 to 100");
  // Written as a negated range so that nan, which stod accepts, is refused too: it fails both
  // comparisons.
  if (!(o.rate > 0 && o.rate <= 1e6)) usageError("--rate must be in (0, 1000000]");
  if (!(o.seconds > 0) || !(o.warmup >= 0)) usageError("--seconds and --warmup must be positive");
  if (!(o.tradeShare >= 0 && o.tradeShare <= 1)) usageError("--trade-share must be 0 to 1");
  if (o.depth < 1) usageError("--depth must be at least 1");
  if (o.runs < 1) usageError("--runs must be at least 1");
  if (o.syscalls != "perf" && o.syscalls != "strace" && o.syscalls != "none")
    usageError("--syscalls is perf, strace or none");
  return o;
}

// The generator gets the core the service does not.
void pinSelf(const feedload::Options& opt) {
  if (!opt.pin) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    std::cerr << "feedload: could not pin the tool to CPU 1; running unpinned\n";
}

feedload::Result runOnce(const feedload::Options& opt) {
  boost::asio::io_context io;
  feedload::Result result;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, opt.mode == "saturated" ? feedload::runSaturated(io, opt) : feedload::runPaced(io, opt),
      [&](std::exception_ptr e, feedload::Result r) {
        error = e;
        result = std::move(r);
        // Accept loops and open connections could keep io.run() going after the scenario is done,
        // so it is stopped; what they leave suspended is destroyed with io.
        io.stop();
      });
  io.run();
  // A thrown error becomes the result's failure, so it is reported like any other and the
  // remaining runs still take place.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      result.failure = e.what();
    }
  }
  return result;
}

void print(const std::string& title, const feedload::Result& r) {
  std::printf("%s\n", title.c_str());
  if (!r.failure.empty()) std::printf("  FAILED: %s\n", r.failure.c_str());
  if (r.booksChecked) std::printf("  books_equal %s\n", r.booksEqual ? "yes" : "NO");
  for (const auto& [name, value] : r.figures) std::printf("  %-28s %.6g\n", name.c_str(), value);
  for (const auto& n : r.notes) std::printf("  note: %s\n", n.c_str());
  // Without the flush, a report going to a pipe or a file could sit in the buffer while the next
  // run goes on.
  std::fflush(stdout);
}

// Gives 0 for a name that is not there, so callers cannot tell a missing figure from a zero one.
double figure(const feedload::Result& r, const std::string& name) {
  for (const auto& [n, v] : r.figures)
    if (n == name) return v;
  return 0;
}

// What recording costs, from a run without it and one with it.
feedload::Result recordOverhead(const feedload::Result& without, const feedload::Result& with) {
  feedload::Result r;
  r.failure = !with.failure.empty() ? with.failure : without.failure;
  // Only the recording run's book check is carried over; main() judges the plain run's itself.
  r.booksChecked = with.booksChecked;
  r.booksEqual = with.booksEqual;
  const double a = figure(without, "cpu_us_per_frame"), b = figure(with, "cpu_us_per_frame");
  r.set("cpu_us_per_frame_without", a);
  r.set("cpu_us_per_frame_with", b);
  // From 4.0 to 4.6 us per frame gives 15 percent. A zero or missing baseline gives 0 instead of a
  // division by zero.
  r.set("record_cpu_overhead_pct", a > 0 ? (b / a - 1) * 100 : 0);
  r.set("rss_peak_mib_without", figure(without, "rss_peak_mib"));
  r.set("rss_peak_mib_with", figure(with, "rss_peak_mib"));
  // Searches the list directly because figure() would give 0 for a run that has no kept_up at all,
  // and that would read as having fallen behind.
  for (const feedload::Result* run : {&without, &with}) {
    for (const auto& [name, value] : run->figures) {
      if (name == "kept_up" && value == 0) {
        r.notes.push_back(
            "a run fell behind the rate: its CPU per frame is a lower bound, and "
            "the comparison means little (a busy machine?)");
        return r;
      }
    }
  }
  return r;
}

}  // namespace

// The floor client form needs exactly three arguments: the flag, a port and the venues, as
// pacedRun passes them. With another count the flag reaches parseOptions and is refused as
// unknown.
int main(int argc, char** argv) {
  // The tool starts itself as the floor client, a child process like the service.
  if (argc == 4 && std::string(argv[1]) == "--floor-client")
    return feedload::runFloorClient(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
  feedload::Options opt = parseOptions(argc, argv);
  // Writing to a socket or pipe whose reader is gone then returns an error instead of killing the
  // tool.
  std::signal(SIGPIPE, SIG_IGN);
  // With a single CPU online there is no second one to take. Clearing the option also reaches the
  // runs, where pacedRun then passes -1 instead of CPU 0 for the child.
  if (opt.pin && sysconf(_SC_NPROCESSORS_ONLN) < 2) opt.pin = false;
  pinSelf(opt);
  // The service is forked from here and inherits the niceness and the scheduling policy.
  if (opt.fifo) {
    sched_param p{};
    p.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0)
      std::cerr << "feedload: could not switch to SCHED_FIFO; running at the default policy\n";
  }
  // Niceness has no effect under SCHED_FIFO; it counts when the policy stayed at the default.
  if (opt.nice != 0 && setpriority(PRIO_PROCESS, 0, opt.nice) != 0)
    std::cerr << "feedload: could not set niceness " << opt.nice << "; running at the default\n";

  std::printf("feedload: mode=%s venues=%s symbols=%d nice=%d%s", opt.mode.c_str(),
              opt.venues.c_str(), opt.symbols, opt.nice, opt.fifo ? " fifo" : "");
  if (opt.mode == "saturated")
    std::printf(" frames=%lld changes=%d\n", static_cast<long long>(opt.frames), opt.changes);
  else
    std::printf(" rate=%g/s seconds=%g changes=%d trade_share=%g\n", opt.rate, opt.seconds,
                opt.changes, opt.tradeShare);

  std::vector<feedload::Result> results;
  bool ok = true;
  for (int run = 1; run <= opt.runs; ++run) {
    if (!opt.recordOverhead) {
      results.push_back(runOnce(opt));
    } else {
      // Both copies set the flag outright, so a --record on the command line makes no difference
      // to the pair.
      feedload::Options plain = opt, recording = opt;
      plain.record = false;
      recording.record = true;
      const feedload::Result without = runOnce(plain);
      print("run " + std::to_string(run) + " without recording:", without);
      const feedload::Result with = runOnce(recording);
      print("run " + std::to_string(run) + " with recording:", with);
      ok = ok && without.failure.empty() && (!without.booksChecked || without.booksEqual);
      results.push_back(recordOverhead(without, with));
    }
    const auto& r = results.back();
    print("run " + std::to_string(run) + ":", r);
    ok = ok && r.failure.empty() && (!r.booksChecked || r.booksEqual);
  }
  if (opt.runs > 1) {
    std::map<std::string, std::vector<double>> byName;
    // The map sorts by name; this list keeps the order in which the figures were first reported.
    std::vector<std::string> order;
    for (const auto& r : results) {
      // A failed run may have few figures or none, so it is left out of the medians. A figure that
      // some runs lack gets the median of those that have it.
      if (!r.failure.empty()) continue;
      for (const auto& [name, value] : r.figures) {
        if (!byName.count(name)) order.push_back(name);
        byName[name].push_back(value);
      }
    }
    std::size_t succeeded = 0;
    for (const auto& r : results) succeeded += r.failure.empty() ? 1 : 0;
    feedload::Result median;
    for (const auto& name : order) {
      auto v = byName[name];
      std::sort(v.begin(), v.end());
      // Values 5, 9 and 7 give 7; 4, 6, 8 and 10 give (6 + 8) / 2 = 7. v cannot be empty, since a
      // name enters the order together with its first value.
      median.set(name,
                 v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    }
    print("median of " + std::to_string(succeeded) + " runs:", median);
  }
  return ok ? 0 : 1;
}
