// One venue's recording on disk: lines gather in memory and go out as one zstd frame per flush,
// so a file cut short (a crash, a full disk) still reads back up to its last flush. Files are
// named by venue and UTC start time and rotate by size and age. Used by the recorder's writer
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/format.h"
#include "util/result.h"

struct ZSTD_CCtx_s;

namespace feed::record {

struct FileLimits {
  std::string dir;
  std::int64_t maxBytes = 0;  // compressed bytes in one file before the next file starts
  std::int64_t maxNanos = 0;  // age of a file before the next one starts
};

// "<dir>/<venue>-<YYYYMMDD>T<HHMMSS>Z.rec.zst" for a file started at wallNanos.
std::string recordFileName(const std::string& dir, std::string_view venue, std::int64_t wallNanos);

class VenueFile {
 public:
  VenueFile(std::string venue, FileLimits limits);
  const std::string& venue() const { return venue_; }
  ~VenueFile();  // flushes and closes
  VenueFile(const VenueFile&) = delete;
  VenueFile& operator=(const VenueFile&) = delete;

  void add(const RecordView& r);
  void add(const Record& r) { add(viewOf(r)); }
  std::size_t pendingBytes() const { return pending_.size(); }
  std::size_t pendingRecords() const { return pendingRecords_; }

  // What one flush did: records written, records lost (with why, for the log).
  struct Outcome {
    std::size_t written = 0;
    std::size_t dropped = 0;
    std::string error;
  };
  // Writes what gathered as one frame; first starts a new file when the current one is full
  // or old (measured at nowNanos, wall clock). A failed write takes the file back to its last
  // whole frame and drops the frame's records; the next flush tries again.
  Outcome flush(std::int64_t nowNanos);
  // Flushes and closes the current file: the next record starts a new one.
  Outcome finish(std::int64_t nowNanos);

  const std::string& path() const { return path_; }

 private:
  Status openNew(std::int64_t startNanos);
  void closeFile();

  std::string venue_;
  FileLimits limits_;
  std::string pending_;  // lines not yet written
  std::size_t pendingRecords_ = 0;
  std::int64_t firstPendingNanos_ = 0;
  std::string frame_;  // compression scratch
  ZSTD_CCtx_s* cctx_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::int64_t size_ = 0;
  std::int64_t openedNanos_ = 0;
};

}  // namespace feed::record
