// The service under load: started as a child process on one core with a generated
// configuration, measured from /proc, and optionally watched by perf or strace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace feedload {

struct ChildOptions {
  std::string feedBinary;
  std::string configText;
  int cpu = -1;  // the core to pin the service to; -1: not pinned
  // Not empty: the program and arguments to run instead of the service (the floor client).
  std::vector<std::string> argv;
  // Standard output into a pipe the tool reads (stdoutFd()) instead of a file: a dry run.
  bool stdoutPipe = false;
};

// Counters of a running process, summed over its threads where /proc keeps them per thread.
struct ProcSample {
  std::uint64_t cpuNs = 0;         // time on a CPU (schedstat), nanosecond resolution
  std::uint64_t cpuTicksNs = 0;    // utime + stime from /proc/PID/stat, in nanoseconds
  std::uint64_t voluntaryCtx = 0;  // voluntary_ctxt_switches
  std::uint64_t involuntaryCtx = 0;
  std::uint64_t rssKb = 0;  // VmRSS
  std::uint64_t hwmKb = 0;  // VmHWM
};

class FeedChild {
 public:
  // Writes the configuration into a new temporary directory and starts the service there, its
  // standard output and error going to files beside it. Throws on failure.
  explicit FeedChild(const ChildOptions& opt);
  ~FeedChild();  // stops the service (terminate, then kill) and removes the directory
  FeedChild(const FeedChild&) = delete;
  FeedChild& operator=(const FeedChild&) = delete;

  pid_t pid() const { return pid_; }
  // The reading end of the service's standard output when it goes into a pipe (non-blocking;
  // the caller takes it over and closes it); -1 otherwise.
  int stdoutFd() const { return stdoutFd_; }
  bool running();
  ProcSample sample() const;
  // The last lines of the service's standard error, for a report when something went wrong.
  std::string stderrTail(std::size_t maxBytes) const;
  void stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int heldWriter_ = -1;
};

// A helper process attached to the service for a measuring window: `perf stat` counting system
// calls, `perf record`, or `strace -c`. Its report is read after finish().
class Watcher {
 public:
  // argv gets "-p PID" appended; output goes to a file read by finish().
  Watcher(std::vector<std::string> argv, pid_t target, std::string outputFile);
  ~Watcher();
  // Interrupts the helper and waits for it; returns what it wrote to its output file.
  std::string finish();

 private:
  pid_t pid_ = -1;
  std::string output_;
};

bool onPath(const std::string& program);
// perf stat's count of raw_syscalls:sys_enter from its -x, output; nullopt when absent.
std::optional<std::uint64_t> perfSyscallCount(const std::string& perfOutput);

}  // namespace feedload
