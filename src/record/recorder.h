// Recording what the venues send: the loop hands each record to a bounded queue and returns at
// once; a writer thread of its own compresses the records into one file set per venue and
// writes them. A full queue, or a disk that refuses a write, drops records (counted in the
// metrics, logged at most once a minute) and the service goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "record/format.h"
#include "util/counters.h"
#include "util/result.h"

namespace feed::record {

struct RecorderOptions {
  std::string dir;
  std::int64_t maxFileBytes = 256ll << 20;
  std::int64_t maxFileSeconds = 3600;
  std::size_t queueBytes = 16u << 20;  // the most bytes (records with their heads) waiting
  // How often the gathered records go out as a frame: what a crash may lose at most.
  std::chrono::milliseconds flushEvery{1000};
  // How often the writer thread takes what waits, so that the hand-over stays small at any rate.
  std::chrono::milliseconds takeEvery{50};
};

// Where the recorder counts (the process's metrics; tests give their own). Each counter has
// one writer: the loop counts what the queue refused, the writer thread the rest.
struct RecorderCounters {
  Counter* written = nullptr;
  Counter* droppedQueueFull = nullptr;
  Counter* droppedWriteError = nullptr;
};

class Recorder {
 public:
  // Creates dir (and its parents) when missing, and starts the writer thread. Errors read
  // "record: dir PATH: reason".
  static Result<std::unique_ptr<Recorder>> start(RecorderOptions opts, RecorderCounters counters);
  // Writes what waits, closes every file cleanly, and ends the writer thread (waiting for it
  // at most a few seconds: a disk that hangs must not hold up the exit for ever).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // From the loop thread; never waits. Each is stamped with the wall clock now.
  void message(std::string_view venue, std::string_view conn, bool binary, std::string_view data);
  void rest(std::string_view venue, int status, std::string_view target,
            std::string_view retryAfter, std::string_view body);
  void event(std::string_view venue, std::string_view conn, std::string_view name,
             std::string_view detail);

  struct Shared;

 private:
  explicit Recorder(std::shared_ptr<Shared> shared);
  void push(const RecordView& r);
  std::shared_ptr<Shared> shared_;  // shared with the writer thread, which may outlive this
};

}  // namespace feed::record
