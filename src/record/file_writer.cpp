// Writing a venue's recording files: see file_writer.h.
#include "record/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <ctime>

#include "util/file.h"

namespace feed::record {
namespace {

// Level 1 with a small match table: on recorded venue JSON (simulated, 37 MB) it compresses
// about 6.9 to one at about 690 MB/s, faster and tighter than level 1's own table for large
// inputs (6.7, 600 MB/s), since the table then stays in the core's cache.
constexpr int kLevel = 1;
constexpr int kHashLog = 12;

}  // namespace

std::string recordFileName(const std::string& dir, std::string_view venue, std::int64_t wallNanos) {
  const std::time_t secs = static_cast<std::time_t>(wallNanos / 1'000'000'000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{}/{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z.rec.zst", dir, venue,
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

VenueFile::VenueFile(std::string venue, FileLimits limits)
    : venue_(std::move(venue)), limits_(std::move(limits)), cctx_(ZSTD_createCCtx()) {
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_hashLog, kHashLog);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
}

VenueFile::~VenueFile() {
  (void)flush(firstPendingNanos_);
  closeFile();
  ZSTD_freeCCtx(cctx_);
}

void VenueFile::add(const RecordView& r) {
  if (pendingRecords_ == 0) firstPendingNanos_ = r.recvNanos;
  appendLine(r, pending_);
  ++pendingRecords_;
}

Status VenueFile::openNew(std::int64_t startNanos) {
  std::string path = recordFileName(limits_.dir, venue_, startNanos);
  // Two files started within one second (a small size limit, a restart) get a number each.
  for (int n = 1;; ++n) {
    std::string candidate =
        n == 1 ? path : path.substr(0, path.size() - 8) + fmt::format("-{}.rec.zst", n);
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      path_ = std::move(candidate);
      break;
    }
    if (errno != EEXIST || n >= 1000) return Error{"open " + candidate + ": " + osErrorText(errno)};
  }
  size_ = 0;
  openedNanos_ = startNanos;
  return {};
}

void VenueFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

VenueFile::Outcome VenueFile::flush(std::int64_t nowNanos) {
  Outcome out;
  if (pendingRecords_ == 0) return out;
  if (fd_ >= 0 && (size_ >= limits_.maxBytes || nowNanos - openedNanos_ >= limits_.maxNanos))
    closeFile();
  auto drop = [&](std::string why) {
    out.dropped = pendingRecords_;
    out.error = std::move(why);
    pending_.clear();
    pendingRecords_ = 0;
    return out;
  };
  if (fd_ < 0) {
    if (auto st = openNew(firstPendingNanos_); !st) return drop(st.error().text);
  }
  frame_.resize(ZSTD_compressBound(pending_.size()));
  const std::size_t n =
      ZSTD_compress2(cctx_, frame_.data(), frame_.size(), pending_.data(), pending_.size());
  if (ZSTD_isError(n)) return drop(std::string("compress: ") + ZSTD_getErrorName(n));
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, frame_.data() + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = w < 0 ? errno : ENOSPC;
      // Back to the last whole frame, so that the file stays readable to its end.
      if (done > 0 && ::ftruncate(fd_, size_) == 0) ::lseek(fd_, size_, SEEK_SET);
      return drop("write " + path_ + ": " + osErrorText(err));
    }
    done += static_cast<std::size_t>(w);
  }
  size_ += static_cast<std::int64_t>(n);
  out.written = pendingRecords_;
  pending_.clear();
  pendingRecords_ = 0;
  return out;
}

VenueFile::Outcome VenueFile::finish(std::int64_t nowNanos) {
  Outcome out = flush(nowNanos);
  closeFile();
  return out;
}

}  // namespace feed::record
