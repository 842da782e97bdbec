#include "util/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

namespace feed {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
};

// Fills the pipe through a second, non-blocking opening of it, so the logger's own descriptor
// stays blocking; returns the bytes written.
size_t fill(const Pipe& p) {
  int filler = ::open(fmt::format("/proc/self/fd/{}", p.write).c_str(), O_WRONLY | O_NONBLOCK);
  if (filler < 0) return 0;
  size_t total = 0;
  const char byte = 'x';
  while (::write(filler, &byte, 1) == 1) ++total;
  ::close(filler);
  return total;
}

// The logger writes to fd for as long as this lives.
struct LogTo {
  explicit LogTo(int fd) { log::setDescriptorForTesting(fd); }
  ~LogTo() { log::setDescriptorForTesting(STDERR_FILENO); }
  LogTo(const LogTo&) = delete;
  LogTo& operator=(const LogTo&) = delete;
};

// One line from fd, without its line feed.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A standard error nobody reads never holds up whoever logs: the lines wait, bounded, and come
// out in order once it is read again, followed by the count of those that did not fit.
TEST(LogTest, BlockedStandardErrorNeverHoldsUpTheCaller) {
  Pipe p;
  ASSERT_GE(p.write, 0);
  size_t filled = fill(p);
  ASSERT_GT(filled, 0u);
  LogTo logTo(p.write);

  constexpr int kLines = 20000;  // about 2 MiB: more than may wait
  const std::string tail(80, 'y');
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log::logf("line {:05} {}", i, tail);
  });
  if (logging.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Read until the caller is through, so that the test can end.
    ::fcntl(p.read, F_SETFL, O_NONBLOCK);
    char buf[1 << 16];
    while (logging.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      (void)!::read(p.read, buf, sizeof buf);
    FAIL() << "a caller waited on the blocked descriptor";
  }

  std::string filler(filled, '\0');
  for (size_t got = 0; got < filled;) {
    ssize_t n = ::read(p.read, filler.data() + got, filled - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  int next = 0;
  std::string dropNote;
  for (;;) {
    std::string line = readLine(p.read);
    size_t at = line.find("line ");
    if (at == std::string::npos) {
      dropNote = line.substr(line.find(' ', line.find(' ') + 1) + 1);  // past the time stamp
      break;
    }
    ASSERT_EQ(line.substr(at), fmt::format("line {:05} {}", next, tail));
    ++next;
  }
  EXPECT_GT(next, 0);
  EXPECT_LT(next, kLines);
  EXPECT_EQ(dropNote,
            fmt::format("{} log lines dropped while standard error was blocked", kLines - next));
  EXPECT_TRUE(log::flush(std::chrono::seconds(10)));

  // Drained, the logger writes straight out again.
  log::line("after");
  std::string after = readLine(p.read);
  EXPECT_EQ(after.substr(after.size() - 5), "after");
}

// Standard error may come non-blocking (inherited so from whoever started the process): a full
// pipe then answers EAGAIN, which means "blocked", never "gone": the lines wait and all arrive.
TEST(LogTest, NonBlockingStandardErrorLosesNoLine) {
  Pipe p;
  ASSERT_GE(p.write, 0);
  ASSERT_EQ(::fcntl(p.write, F_SETFL, O_NONBLOCK), 0);
  size_t filled = fill(p);
  ASSERT_GT(filled, 0u);
  LogTo logTo(p.write);
  const auto lostBefore = log::linesDropped();

  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) log::logf("attempt {}", i);
  std::string filler(filled, '\0');
  for (size_t got = 0; got < filled;) {
    ssize_t n = ::read(p.read, filler.data() + got, filled - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  for (int i = 0; i < kLines; ++i) {
    std::string line = readLine(p.read);
    ASSERT_NE(line.find(' '), std::string::npos);
    EXPECT_EQ(line.substr(line.find(' ', line.find(' ') + 1) + 1), fmt::format("attempt {}", i));
  }
  EXPECT_TRUE(log::flush(std::chrono::seconds(10)));
  EXPECT_EQ(log::linesDropped(), lostBefore);
}

// A reader that went away (`feed 2>&1 >/dev/null | head -n 3`) costs the lines, counted, and
// nothing else: no signal, no wait.
TEST(LogTest, LinesNobodyCanReadAreCounted) {
  std::signal(SIGPIPE, SIG_IGN);  // as main() does
  Pipe p;
  ASSERT_GE(p.write, 0);
  ::close(p.read);
  p.read = -1;
  LogTo logTo(p.write);
  const auto lostBefore = log::linesDropped();
  for (int i = 0; i < 5; ++i) log::logf("into the void {}", i);
  EXPECT_TRUE(log::flush(std::chrono::seconds(10)));
  EXPECT_EQ(log::linesDropped(), lostBefore + 5);
}

}  // namespace
}  // namespace feed
