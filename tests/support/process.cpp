// Child processes for integration tests: see process.h.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs a child program and collects its output, so that a test can wait for a line, a caught
// signal or the exit. spawn() prepares arguments, environment and pipes, forks, learns over a
// close-on-exec pipe whether exec worked, and then starts a reader thread. That thread appends to
// the output buffers under mu_ and notifies cv_, on which waitForLine() and waitExit() wait.
// reap() collects the exit status once and keeps it for later calls. TempDir adds a scratch
// directory that is removed with its object.
extern char** environ;

namespace feed::test {
namespace {

// Resetting to -1 makes a second close harmless, as when the destructor follows closeStdin().
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Returns complete lines only: "a\nb" gives just "a", since "b" may still be growing.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  return lines;
}

std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

std::unique_ptr<Process> Process::spawn(const std::string& program, SpawnOptions options) {
  // Writing to a child that has gone away must fail with EPIPE, not kill the test.
  static const bool ignorePipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignorePipe;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argStore{program};
  // argv[0] is program itself, and execve does no PATH search, so program must be a path.
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> envMap;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied over the inherited variables: an entry with a value sets or replaces one, an entry
  // without a value removes it.
  for (const auto& [k, v] : options.env) {
    if (v)
      envMap[k] = *v;
    else
      envMap.erase(k);
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers lead into the stores' strings, so both stores must be complete first; growing
  // them could move the strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1}, execPipe[2];
  // Close-on-exec keeps these descriptors out of other children and makes execPipe work: a
  // successful exec closes its write end. The copies dup2 makes on 0, 1 and 2 lack the flag and
  // survive.
  if (::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) || ::pipe2(execPipe, O_CLOEXEC))
    throw sysError("pipe");
  if (options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC)) throw sysError("pipe");
  int devNull = options.pipeStdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) throw sysError("fork");
  if (pid == 0) {
    // Blocked and ignored signals are inherited through exec, so the mask is cleared and SIGPIPE
    // restored; otherwise the child would run with the test's settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);  // its own group, so the destructor can take its descendants down too
    ::signal(SIGPIPE, SIG_DFL);
    int in = options.pipeStdin ? inPipe[0] : devNull;
    int err = 0;
    const int out = options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1];
    const int errOut = options.stderrFd >= 0 ? options.stderrFd : errPipe[1];
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errOut, 2) < 0) err = errno;
    if (!err && options.closeStdout) ::close(1);
    // Comes before execve, so a relative program path is resolved against cwd.
    if (!err && cwd && ::chdir(cwd) != 0) err = errno;
    if (!err) {
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t w = ::write(execPipe[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }

  ::setpgid(pid, pid);  // also here, so a kill of the group cannot miss it (fails once it ran exec)
  auto p = std::unique_ptr<Process>(new Process());
  // The child's pipe ends are closed below: a write end kept here would hide end of file from the
  // reader and block the read of execPipe forever.
  p->pid_ = pid;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(execPipe[1]);
  if (devNull >= 0) ::close(devNull);
  if (options.pipeStdin) {
    ::close(inPipe[0]);
    p->inFd_ = inPipe[1];
  }
  if (options.stdoutFd >= 0 || options.closeStdout)
    ::close(outPipe[0]);  // not captured: out() stays empty
  else
    p->outFd_ = outPipe[0];
  if (options.stderrFd >= 0)
    ::close(errPipe[0]);  // not captured: err() stays empty
  else
    p->errFd_ = errPipe[0];

  // End of file (n is 0) means exec succeeded; a whole int is the child's errno. A missing program
  // sends ENOENT, and the caller gets "start <program>: No such file or directory".
  int childErr = 0;
  ssize_t n;
  do n = ::read(execPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n == sizeof childErr) {
    p->reap(true);
    closeFd(p->outFd_);
    closeFd(p->errFd_);
    closeFd(p->inFd_);
    errno = childErr;
    throw sysError("start " + program);
  }

  p->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: fall back to polling
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

Process::~Process() {
  if (pid_ > 0) {
    // The group first: descendants holding the pipes would keep the reader waiting.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  // The reader still polls these descriptors, so it is joined before they are closed.
  if (reader_.joinable()) reader_.join();
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(inFd_);
  closeFd(pidFd_);
}

// One thread drains both pipes, so a child that fills one is not stuck while the test watches the
// other.
void Process::readLoop() {
  char buf[16384];
  bool outOpen = outFd_ >= 0, errOpen = errFd_ >= 0;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for more than POLLIN: a hangup must also lead to a read, whose 0 marks the stream as
      // ended.
      if (!fds[i].revents) continue;
      int fd = i == 0 ? outFd_ : errFd_;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
        (i == 0 ? outEnded_ : errEnded_) = true;
      }
      cv_.notify_all();
    }
  }
  // Also covers a failed poll and streams that are not captured, so waiters need not sit out their
  // deadline.
  std::lock_guard lock(mu_);
  outEnded_ = errEnded_ = true;
  cv_.notify_all();
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Process::outLines() const { return splitLines(out()); }
std::vector<std::string> Process::errLines() const { return splitLines(err()); }

// Each call scans from the start of the captured output, so a line printed earlier matches, and
// repeating a call finds the same line again. pred runs with mu_ held, which keeps the reader from
// appending meanwhile.
std::optional<std::string> Process::waitForLine(bool err, const LinePredicate& pred,
                                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t scanned = 0;  // complete lines before this offset have been checked
  for (;;) {
    const std::string& buf = err ? err_ : out_;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      std::string line = buf.substr(scanned, nl - scanned);
      if (pred(line)) return line;
    }
    // Checked after the scan, so the last lines before the end are still examined, as is existing
    // output with a zero timeout.
    if ((err ? errEnded_ : outEnded_) || Clock::now() >= deadline) return std::nullopt;
    cv_.wait_until(lock, deadline);
  }
}

std::optional<std::string> Process::waitForOutLine(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
  return waitForLine(
      false, [&](const std::string& l) { return l.find(needle) != std::string::npos; }, timeout);
}

std::optional<std::string> Process::waitForErrLine(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
  return waitForLine(
      true, [&](const std::string& l) { return l.find(needle) != std::string::npos; }, timeout);
}

std::optional<std::string> Process::waitForOutLine(const LinePredicate& pred,
                                                   std::chrono::milliseconds timeout) {
  return waitForLine(false, pred, timeout);
}

std::optional<std::string> Process::waitForErrLine(const LinePredicate& pred,
                                                   std::chrono::milliseconds timeout) {
  return waitForLine(true, pred, timeout);
}

bool Process::waitSignalCaught(int sig, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // The hex mask follows the 7 characters of "SigCgt:"; signal n is bit n-1, so SIGTERM (15)
      // is 0x4000.
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Refuses once the child has been reaped, because the system may then give its pid to another
// process.
bool Process::signal(int sig) {
  if (status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

// A write may take part of the data, hence the loop. It blocks while the pipe is full; on false,
// some bytes may already have gone out.
bool Process::writeStdin(const std::string& data) {
  if (inFd_ < 0) return false;
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(inFd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Process::closeStdin() { closeFd(inFd_); }

// waitpid yields a status once, so it is stored and later calls return at once. Without block, a
// running child gives 0 and so false.
bool Process::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

std::optional<ExitStatus> Process::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidFd_ >= 0) {
      pollfd pfd{pidFd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The child is gone: its output ends as soon as no descendant holds the pipes.
  std::unique_lock lock(mu_);
  // The reader gets at least 500 ms to finish, even past the deadline. If a descendant still holds
  // a pipe then, the status is returned anyway.
  cv_.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::milliseconds(500)),
                 [&] { return outEnded_ && errEnded_; });
  return status_;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/feed-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw sysError("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& contents) const {
  // relative must not begin with a slash: path's operator/ would then drop the temporary
  // directory.
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << contents;
  if (!f) throw std::runtime_error("write " + full.string());
  return full.string();
}

}  // namespace feed::test
