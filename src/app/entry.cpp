// The process entry: command line, configuration, signals, and the service's main task.
#include "app/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <system_error>

#include "app/service.h"
#include "async/task_group.h"
#include "config/cli.h"
#include "config/config.h"
#include "ops/version.h"
#include "record/recording.h"
#include "util/cancel.h"
#include "util/log.h"
#include "util/text.h"
#include "util/writer_thread.h"

namespace feed {
namespace asio = boost::asio;

namespace {

// Writes the answer to -h or -version, or a command-line error, and returns the exit status. An
// answer that did not get out (a full disk, an I/O error) must not look like success to whoever
// runs the command: the status is 1 then (a command-line error keeps its 2), and standard error
// says why, as far as it still takes anything.
int answer(int fd, const std::string& text, int exitCode) {
  const int err = writeFully(fd, text);
  if (err == 0) return exitCode;
  (void)writeFully(STDERR_FILENO,
                   "feed: write error: " + std::system_category().message(err) + "\n");
  return exitCode == 0 ? 1 : exitCode;
}

// The first signal stops the service; later ones are taken and dropped, so the registration
// stays in place and they never get their default (fatal) effect.
asio::awaitable<void> signalTask(asio::signal_set& signals, CancelPtr root) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log::line("feed: shutting down...");
  root->cancel();
  for (;;) {
    auto [ec2, sig2] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

// From here to exit, SIGINT and SIGTERM stay pending instead of killing the process while the
// signal set is torn down.
void holdStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int runFeed(const std::vector<std::string>& args) {
  CommandLine cl = parseCommandLine(args);
  if (!cl.run) return answer(STDERR_FILENO, cl.errorText, cl.exitCode);
  if (cl.showVersion) return answer(STDOUT_FILENO, versionText() + "\n", 0);

  auto loaded = loadConfig(cl.configPath);
  if (!loaded) {
    log::line("feed: config: " + loaded.error().text);
    return 1;
  }
  const Config& cfg = *loaded;
  ServiceOptions opts;
  if (!cl.replayPaths.empty()) {
    auto files = record::recordingFiles(cl.replayPaths);
    if (!files) {
      log::line("feed: replay: " + files.error().text);
      return 1;
    }
    opts.replay = ReplayOptions{std::move(*files), cl.replaySpeed};
    log::logf("feed: replaying {} recording files{}", opts.replay->files.size(),
              cl.replaySpeed > 0 ? fmt::format(" at {}x", cl.replaySpeed) : std::string());
  }
  log::logf("feed: starting — symbols={} venues={} dry_run={}", listText(cfg.symbols),
            cfg.venues.size(), boolText(cfg.dryRun));

  CancelPtr root = CancelContext::makeRoot();
  // Run by this thread alone: Asio then queues what the loop posts to itself without waking the
  // reactor (posts from the helper threads still lock and wake it).
  asio::io_context io{1};
  // Never destroyed: destroying the set restores the default (fatal) action, and a late signal
  // could then reach a thread that does not block it (a name lookup's, standard output's writer).
  static asio::signal_set* stopSignals = nullptr;
  stopSignals = new asio::signal_set(io, SIGINT, SIGTERM);
  asio::signal_set& signals = *stopSignals;
  asio::co_spawn(io, signalTask(signals, root), rethrowFailure);

  Status outcome;
  std::exception_ptr failure;
  asio::co_spawn(io, runService(cfg, root, std::move(opts)), [&](std::exception_ptr e, Status st) {
    holdStopSignals();
    failure = e;
    outcome = std::move(st);
    io.stop();
  });
  io.run();
  root->cancel();
  if (failure) std::rethrow_exception(failure);
  if (!outcome) {
    // A dry run whose standard output lost its reader: the writer reported it; stop as a
    // pipeline stage does.
    if (outcome.error().kind == ErrorKind::peerGone) return 3;
    log::line("feed: config: " + outcome.error().text);
    return 1;
  }
  return 0;
}

}  // namespace feed
