// The service as a child process: see feed_child.h.
#include "feed_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace feedload {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t statusField(const std::string& status, const char* key) {
  auto pos = status.find(key);
  if (pos == std::string::npos) return 0;
  return std::strtoull(status.c_str() + pos + std::strlen(key), nullptr, 10);
}

// Waits up to `grace` for the child to exit, then kills it.
void reap(pid_t pid, std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  int st = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// Forks and execs argv with stdout and stderr on the given files; the child is pinned when
// cpu >= 0 and gets no proxy settings (everything it dials is on loopback).
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
            const std::string& err, int cpu) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    signal(SIGPIPE, SIG_DFL);  // the tool ignores it; the child starts as a shell would start it
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

FeedChild::FeedChild(const ChildOptions& opt) {
  char tmpl[] = "/tmp/feedload.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  std::ofstream(dir_ + "/config.yml") << opt.configText;
  std::vector<std::string> argv = opt.argv;
  if (argv.empty())
    argv = {std::filesystem::absolute(opt.feedBinary).string(), "-config", dir_ + "/config.yml"};
  if (opt.stdoutPipe) {
    // A named pipe, opened for reading first so that the service's open for writing finds a
    // reader and does not wait.
    if (mkfifo((dir_ + "/stdout").c_str(), 0600) != 0)
      throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
    stdoutFd_ = open((dir_ + "/stdout").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A writer of the tool's own: until the service has opened its end, a read would otherwise
    // find no writer and see the end of the stream.
    heldWriter_ = open((dir_ + "/stdout").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (stdoutFd_ < 0 || heldWriter_ < 0)
      throw std::runtime_error(std::string("open fifo: ") + std::strerror(errno));
  }
  pid_ = spawn(argv, dir_, dir_ + "/stdout", dir_ + "/stderr", opt.cpu);
}

FeedChild::~FeedChild() {
  stop();
  if (heldWriter_ >= 0) close(heldWriter_);
  std::error_code ec;
  if (!dir_.empty() && !std::getenv("FEEDLOAD_KEEP")) std::filesystem::remove_all(dir_, ec);
}

void FeedChild::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  reap(pid_, std::chrono::seconds(3));
  pid_ = -1;
}

bool FeedChild::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

ProcSample FeedChild::sample() const {
  ProcSample s;
  if (pid_ <= 0) return s;
  std::string base = "/proc/" + std::to_string(pid_);
  // utime and stime are fields 14 and 15; the command name in parentheses may hold blanks.
  std::string stat = readFile(base + "/stat");
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpuTicksNs = (utime + stime) * (1'000'000'000ull / sysconf(_SC_CLK_TCK));
  }
  std::string status = readFile(base + "/status");
  s.rssKb = statusField(status, "VmRSS:");
  s.hwmKb = statusField(status, "VmHWM:");
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string task = base + "/task/" + e->d_name;
      s.cpuNs += std::strtoull(readFile(task + "/schedstat").c_str(), nullptr, 10);
      std::string ts = readFile(task + "/status");
      s.voluntaryCtx += statusField(ts, "voluntary_ctxt_switches:");
      s.involuntaryCtx += statusField(ts, "nonvoluntary_ctxt_switches:");
    }
    closedir(d);
  }
  return s;
}

std::string FeedChild::stderrTail(std::size_t maxBytes) const {
  std::string err = readFile(dir_ + "/stderr");
  return err.size() > maxBytes ? err.substr(err.size() - maxBytes) : err;
}

Watcher::Watcher(std::vector<std::string> argv, pid_t target, std::string outputFile)
    : output_(std::move(outputFile)) {
  argv.push_back("-p");
  argv.push_back(std::to_string(target));
  pid_ = spawn(argv, "", "/dev/null", output_ + ".err", -1);
}

Watcher::~Watcher() { finish(); }

std::string Watcher::finish() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
  std::string out = readFile(output_);
  std::error_code ec;
  std::filesystem::remove(output_ + ".err", ec);
  return out;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

std::optional<std::uint64_t> perfSyscallCount(const std::string& perfOutput) {
  std::istringstream in(perfOutput);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    char* end = nullptr;
    std::uint64_t n = std::strtoull(line.c_str(), &end, 10);
    if (end != line.c_str()) return n;
  }
  return std::nullopt;
}

}  // namespace feedload
