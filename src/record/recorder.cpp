// The recorder and its writer thread: see recorder.h.
#include "record/recorder.h"

#include <fmt/format.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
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

// A record in the hand-over buffer: this head, then venue, conn, name, retry-after and data.
// One buffer that keeps its capacity instead of an allocation per record: the loop's share of
// recording is a copy and a lock.
struct Head {
  std::int64_t recvNanos;
  std::uint32_t dataLen;
  std::int32_t status;
  std::uint16_t venueLen, connLen, nameLen, retryLen;
  Kind kind;
};

std::uint16_t shortLen(std::string_view s) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(s.size(), 0xffff));
}

// Appends r to buf. Tokens are cut at 64 KiB (none comes near: names, a path, a header).
void stage(std::string& buf, const RecordView& r) {
  const Head h{r.recvNanos,
               static_cast<std::uint32_t>(r.data.size()),
               r.status,
               shortLen(r.venue),
               shortLen(r.conn),
               shortLen(r.name),
               shortLen(r.retryAfter),
               r.kind};
  // Appends, not a resize: that would clear the bytes before they are copied.
  buf.append(reinterpret_cast<const char*>(&h), sizeof h);
  buf.append(r.venue.substr(0, h.venueLen))
      .append(r.conn.substr(0, h.connLen))
      .append(r.name.substr(0, h.nameLen))
      .append(r.retryAfter.substr(0, h.retryLen))
      .append(r.data);
}

// Calls each(RecordView) for every record staged in buf.
template <class Each>
void forEachStaged(std::string_view buf, Each each) {
  std::size_t at = 0;
  while (at < buf.size()) {
    Head h;
    std::memcpy(&h, buf.data() + at, sizeof h);
    at += sizeof h;
    auto take = [&](std::size_t n) {
      std::string_view s = buf.substr(at, n);
      at += n;
      return s;
    };
    RecordView v;
    v.recvNanos = h.recvNanos;
    v.kind = h.kind;
    v.status = h.status;
    v.venue = take(h.venueLen);
    v.conn = take(h.connLen);
    v.name = take(h.nameLen);
    v.retryAfter = take(h.retryLen);
    v.data = take(h.dataLen);
    each(v);
  }
}

}  // namespace

// The hand-over between the loop and the writer thread, under its mutex.
struct Recorder::Shared {
  RecorderOptions opts;
  RecorderCounters counters;
  std::mutex mu;
  std::condition_variable wake;  // the writer: stop; the destructor: the writer is done
  std::string staged;            // records waiting for the writer thread
  bool stop = false;
  bool done = false;

  void run();
};

void Recorder::Shared::run() {
  const FileLimits limits{opts.dir, opts.maxFileBytes,
                          opts.maxFileSeconds * std::int64_t{1'000'000'000}};
  std::vector<std::unique_ptr<VenueFile>> files;  // a few venues: a scan beats a map
  std::string batch;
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
  auto fileFor = [&](std::string_view venue) -> VenueFile& {
    for (auto& f : files)
      if (f->venue() == venue) return *f;
    return *files.emplace_back(std::make_unique<VenueFile>(std::string(venue), limits));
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
      wake.wait_for(lock, opts.takeEvery, [&] { return stop; });
      batch.swap(staged);  // both keep their capacity
      stopping = stop;
    }
    forEachStaged(batch, [&](const RecordView& r) {
      VenueFile& f = fileFor(r.venue);
      f.add(r);
      if (f.pendingBytes() >= kFrameBytes) account(f.flush(wallNanos()));
    });
    batch.clear();
    const auto now = std::chrono::steady_clock::now();
    if (stopping || now - lastFlush >= opts.flushEvery) {
      for (auto& f : files) account(stopping ? f->finish(wallNanos()) : f->flush(wallNanos()));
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

void Recorder::push(const RecordView& r) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stop && shared_->staged.size() + r.data.size() <= shared_->opts.queueBytes) {
      stage(shared_->staged, r);
      return;
    }
  }
  shared_->counters.droppedQueueFull->inc();
}

void Recorder::message(std::string_view venue, std::string_view conn, bool binary,
                       std::string_view data) {
  RecordView r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = conn;
  r.kind = binary ? Kind::binary : Kind::text;
  r.data = data;
  push(r);
}

void Recorder::rest(std::string_view venue, int status, std::string_view target,
                    std::string_view retryAfter, std::string_view body) {
  RecordView r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = "rest";
  r.kind = Kind::rest;
  r.status = status;
  r.name = target;
  r.retryAfter = retryAfter;
  r.data = body;
  push(r);
}

void Recorder::event(std::string_view venue, std::string_view conn, std::string_view name,
                     std::string_view detail) {
  RecordView r;
  r.recvNanos = wallNanos();
  r.venue = venue;
  r.conn = conn;
  r.kind = Kind::event;
  r.name = name;
  r.data = detail;
  push(r);
}

}  // namespace feed::record
