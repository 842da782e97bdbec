// Child processes for integration tests: start a program with its arguments, environment and
// working directory, capture its standard output and error, wait for lines, signals and its exit
// under deadlines, and kill it when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace feed::test {

struct ExitStatus {
  bool exited = false;  // true: ended through exit(), with code; false: killed by signal
  int code = -1;
  int signal = 0;
  bool ok() const { return exited && code == 0; }
  std::string text() const;  // "exit status 1", "killed by signal 15", for failure messages
};

struct SpawnOptions {
  std::vector<std::string> args;  // after the program name
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;   // start from an empty environment instead of this process's
  std::string cwd;         // empty: this process's working directory
  bool pipeStdin = false;  // false: standard input is /dev/null
  // Standard output is captured unless one of these is set: stdoutFd >= 0 makes it that
  // descriptor (a pipe the test never reads, say), closeStdout leaves it closed.
  int stdoutFd = -1;
  bool closeStdout = false;
  // Standard error likewise: captured unless stderrFd >= 0 makes it that descriptor.
  int stderrFd = -1;
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;
  using LinePredicate = std::function<bool(const std::string& line)>;

  // Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<Process> spawn(const std::string& program, SpawnOptions options = {});

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child (SIGKILL) if it still runs, reaps it and stops capturing.
  ~Process();

  pid_t pid() const { return pid_; }

  // Everything captured so far.
  std::string out() const;
  std::string err() const;
  // The complete lines captured so far (without their line feeds).
  std::vector<std::string> outLines() const;
  std::vector<std::string> errLines() const;

  // The first complete line that contains needle (or satisfies pred), waiting up to timeout for
  // it; nullopt on timeout or once the stream has ended without one.
  std::optional<std::string> waitForOutLine(const std::string& needle,
                                            std::chrono::milliseconds timeout);
  std::optional<std::string> waitForErrLine(const std::string& needle,
                                            std::chrono::milliseconds timeout);
  std::optional<std::string> waitForOutLine(const LinePredicate& pred,
                                            std::chrono::milliseconds timeout);
  std::optional<std::string> waitForErrLine(const LinePredicate& pred,
                                            std::chrono::milliseconds timeout);

  // Waits until the child has a handler installed for sig (Linux: SigCgt in /proc), i.e. the
  // signal will reach the program instead of having its default effect.
  bool waitSignalCaught(int sig, std::chrono::milliseconds timeout) const;

  bool signal(int sig);  // false when the child is already reaped or kill() fails

  // Writes to standard input (pipeStdin only); false when the child no longer reads it.
  bool writeStdin(const std::string& data);
  void closeStdin();

  // The exit status, waiting up to timeout; nullopt if it still runs. Once the child has ended
  // the captured output is complete (up to what descendants still hold open).
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void readLoop();
  std::optional<std::string> waitForLine(bool err, const LinePredicate& pred,
                                         std::chrono::milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1, pidFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  std::optional<ExitStatus> status_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parent directories); returns its full path.
  std::string write(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace feed::test
