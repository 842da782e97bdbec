// What one load run is given and what it measures; the two scenarios share these.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed_child.h"
#include "venue_frames.h"

namespace feedload {

struct Options {
  std::string mode = "saturated";  // saturated | paced
  std::string feed = "build-release/feed";
  std::string venues = "binance";  // binance | coinbase | both (paced only)
  int symbols = 1;
  std::int64_t frames = 300'000;  // saturated: frames written in all
  int changes = 10;               // level changes per book frame
  double rate = 10000;            // paced: frames per second over both venues
  double seconds = 20;            // paced: length of the measuring window
  double warmup = 3;              // paced: seconds before the window opens
  double tradeShare = 0.05;       // paced: share of frames that are trades
  int depth = 40;                 // book_depth of the service
  int runs = 1;
  std::string syscalls = "perf";  // perf | strace | none: how system calls are counted
  std::string perfRecord;         // perf record's output file for the window; empty: none
  std::uint64_t seed = 1;
  bool pin = true;
  int nice = 0;                 // niceness of the tool and the service; below 0 needs privilege
  bool fifo = false;            // run the tool and the service under SCHED_FIFO (privileged)
  bool record = false;          // the service records its venue input (into its run directory)
  bool recordOverhead = false;  // each run twice, without and with recording, compared
  bool floor = true;            // paced: run the floor client on the same schedule first
  bool dryRun = false;  // paced: the service prints its envelopes into a pipe the tool reads
};

// Named figures of one run, in report order; a run that failed carries its reason.
struct Result {
  std::vector<std::pair<std::string, double>> figures;
  std::vector<std::string> notes;
  std::string failure;
  bool booksEqual = false;
  bool booksChecked = false;

  void set(std::string name, double value) { figures.emplace_back(std::move(name), value); }
};

// The service's configuration for a run against the tool's server on port; metricsPort 0: no
// ops server.
std::string feedConfig(const Options& opt, std::uint16_t port, bool binance, bool coinbase,
                       std::uint16_t metricsPort = 0);

// Measures from the samples taken as the window opened and closed.
void addProcessFigures(Result& r, const ProcSample& a, const ProcSample& b, double frames);

// Fields of a hub frame ({"cmd":"pub","body":{envelope}}) found by scanning, not parsing: the
// service's envelopes are JSON it wrote itself, with symbols and ids free of quotes.
std::string_view envelopeType(std::string_view frame);
std::string_view envelopeSymbol(std::string_view frame);  // from the topic
std::string_view envelopeTradeId(std::string_view frame);

// Compares the levels of a snapshot envelope with the generator's book at depth. Empty when
// equal, else what differs first.
std::string compareSnapshot(std::string_view frame, const SynthBook& book, int depth);

// Starts a watcher that counts (perf) or summarises (strace) system calls, or none.
std::unique_ptr<Watcher> syscallWatcher(const Options& opt, pid_t pid, const std::string& file);
// Adds the watcher's figures: syscalls per frame, or the strace summary as notes.
void addSyscallFigures(Result& r, const Options& opt, const std::string& output, double frames);

boost::asio::awaitable<void> sleepMs(double ms);

boost::asio::awaitable<Result> runSaturated(boost::asio::io_context& io, const Options& opt);
boost::asio::awaitable<Result> runPaced(boost::asio::io_context& io, const Options& opt);

}  // namespace feedload
