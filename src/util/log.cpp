// The line logger: see log.h.
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace feed::log {
namespace {

Capture capture;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nowhere left to report it
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void line(std::string_view message) {
  if (capture) {
    capture(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + message.size() + 1);
  out.append(stamp, n).append(message).push_back('\n');
  writeAll(STDERR_FILENO, out.data(), out.size());
}

void setCaptureForTesting(Capture c) { capture = std::move(c); }

}  // namespace feed::log
