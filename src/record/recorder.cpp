// The recorder and its writer thread: see recorder.h.
#include "record/recorder.h"

#include <fmt/format.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "record/file_writer.h"
#include "util/clock.h"
#include "util/helper_thread.h"
#include "util/log.h"

namespace feed::record {

namespace {

constexpr auto kDropLogEvery = std::chrono::minutes(1);
// A venue's lines go out early when this much has gathered, so that memory stays small at
// any rate.
constexpr std::size_t kFrameBytes = 4u << 20;
constexpr auto kExitWait = std::chrono::seconds(5);

}  // namespace

// The hand-over between the loop and the writer thread, under its mutex.
struct Recorder::Shared {
  RecorderOptions opts;
  RecorderCounters counters;
  std::mutex mu;
  std::condition_variable wake;  // the writer: stop; the destructor: the writer is done
  std::vector<Record> queue;
  std::size_t queuedBytes = 0;
  bool stop = false;
  bool done = false;

  void run();
};

void Recorder::Shared::run() {
  const FileLimits limits{opts.dir, opts.maxFileBytes,
                          opts.maxFileSeconds * std::int64_t{1'000'000'000}};
  std::map<std::string, std::unique_ptr<VenueFile>, std::less<>> files;
  std::vector<Record> batch;
  auto lastFlush = std::chrono::steady_clock::now();
  auto lastDropLog = lastFlush - kDropLogEvery;
  std::uint64_t loggedQueueFull = 0, loggedWriteErrors = 0;
  std::string lastError;

  auto account = [&](const VenueFile::Outcome& o) {
    counters.written->add(o.written);
    if (o.dropped > 0) {
      counters.droppedWriteError->add(o.dropped);
      lastError = o.error;
    }
  };
  // At most one line a minute, saying how many were lost since the last one and why.
  auto logDrops = [&] {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t full = counters.droppedQueueFull->value();
    const std::uint64_t failed = counters.droppedWriteError->value();
    if (now - lastDropLog < kDropLogEvery) return;
    if (full == loggedQueueFull && failed == loggedWriteErrors) return;
    log::logf("record: dropped {} records (queue full: {}, write failed: {}){}",
              (full - loggedQueueFull) + (failed - loggedWriteErrors), full - loggedQueueFull,
              failed - loggedWriteErrors, lastError.empty() ? "" : " — last error: " + lastError);
    loggedQueueFull = full;
    loggedWriteErrors = failed;
    lastDropLog = now;
  };

  for (;;) {
    bool stopping;
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, lastFlush + opts.flushEvery, [&] { return stop; });
      batch.swap(queue);
      queuedBytes = 0;
      stopping = stop;
    }
    for (const Record& r : batch) {
      auto it = files.find(r.venue);
      if (it == files.end())
        it = files.emplace(r.venue, std::make_unique<VenueFile>(r.venue, limits)).first;
      it->second->add(r);
      if (it->second->pendingBytes() >= kFrameBytes) account(it->second->flush(wallNanos()));
    }
    batch.clear();
    const auto now = std::chrono::steady_clock::now();
    if (stopping || now - lastFlush >= opts.flushEvery) {
      for (auto& [venue, file] : files)
        account(stopping ? file->finish(wallNanos()) : file->flush(wallNanos()));
      lastFlush = now;
    }
    logDrops();
    if (stopping) break;
  }
  files.clear();
  std::lock_guard lock(mu);
  done = true;
  wake.notify_all();
}

Result<std::unique_ptr<Recorder>> Recorder::start(RecorderOptions opts, RecorderCounters counters) {
  std::error_code ec;
  std::filesystem::create_directories(opts.dir, ec);
  if (ec) return Error{"record: dir " + opts.dir + ": " + ec.message()};
  if (!std::filesystem::is_directory(opts.dir, ec))
    return Error{"record: dir " + opts.dir + ": not a directory"};
  // A file-size limit (RLIMIT_FSIZE) must fail the write, as a full disk does, not kill the
  // process.
  ::signal(SIGXFSZ, SIG_IGN);
  auto shared = std::make_shared<Shared>();
  shared->opts = std::move(opts);
  shared->counters = counters;
  startHelperThread([shared] { shared->run(); });
  return std::unique_ptr<Recorder>(new Recorder(std::move(shared)));
}

Recorder::Recorder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Recorder::~Recorder() {
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->wake.notify_all();
  shared_->wake.wait_for(lock, kExitWait, [this] { return shared_->done; });
}

void Recorder::push(Record&& r) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stop && shared_->queuedBytes + r.data.size() <= shared_->opts.queueBytes) {
      shared_->queuedBytes += r.data.size();
      shared_->queue.push_back(std::move(r));
      return;
    }
  }
  shared_->counters.droppedQueueFull->inc();
}

void Recorder::message(std::string_view venue, std::string_view conn, bool binary,
                       std::string_view data) {
  Record r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = conn;
  r.kind = binary ? Kind::binary : Kind::text;
  r.data = data;
  push(std::move(r));
}

void Recorder::rest(std::string_view venue, int status, std::string_view target,
                    std::string_view retryAfter, std::string_view body) {
  Record r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = "rest";
  r.kind = Kind::rest;
  r.status = status;
  r.name = target;
  r.retryAfter = retryAfter;
  r.data = body;
  push(std::move(r));
}

void Recorder::event(std::string_view venue, std::string_view conn, std::string_view name,
                     std::string_view detail) {
  Record r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = conn;
  r.kind = Kind::event;
  r.name = name;
  r.data = detail;
  push(std::move(r));
}

}  // namespace feed::record
