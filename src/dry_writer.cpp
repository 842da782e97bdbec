// Dry-run output: see dry_writer.h.
#include "dry_writer.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "json_writer.h"
#include "util/queue.h"

namespace feed {
namespace {

Error writeError(int fd, int err) {
  std::string t =
      fd == STDOUT_FILENO ? "write /dev/stdout: " : "write fd " + std::to_string(fd) + ": ";
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error{t + msg};
}

// The whole text in as many write(2) calls as the descriptor needs; no user-space buffer, so
// nothing is left behind when the process stops on a signal.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an inherited non-blocking descriptor
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return writeError(fd, errno);
  }
  return {};
}

}  // namespace

void DryPrinter::print(const Envelope& env) {
  if (writeError_) return report(*writeError_);
  compact_.clear();
  text_.clear();
  Status st = encodeEnvelope(env, compact_);
  if (st) st = indentJson(compact_, text_);
  if (!st) return report(st.error());
  text_.push_back('\n');
  if (Status w = writeAll(fd_, text_); !w) {
    writeError_ = w.error();
    report(*writeError_);
  }
}

void DryPrinter::report(const Error& e) {
  std::string line = "feed: dry_run encode error: ";
  line.append(e.text).push_back('\n');
  (void)writeAll(errFd_, line);  // nowhere left to report a failing standard error
}

boost::asio::awaitable<void> runDryWriter(CancelContext& ctx, BoundedQueue<EnvelopePtr>& queue,
                                          int fd, int errFd) {
  DryPrinter printer(fd, errFd);
  while (!ctx.cancelled()) {
    std::optional<EnvelopePtr> env = co_await queue.receive(ctx);
    // Once stopped, a waiting envelope is dropped rather than printed.
    if (!env || ctx.cancelled()) co_return;
    if (*env) printer.print(**env);
  }
}

}  // namespace feed
