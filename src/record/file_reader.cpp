// Reading recording files: see file_reader.h.
#include "record/file_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>

#include "util/file.h"

namespace feed::record {

// Streams a zstd-compressed recording back as records. next looks for a newline in out_ and, while
// there is none, calls fill, which refills in_ from the file when it is used up and decompresses a
// step onto the end of out_. eof_ is never reset, so next keeps returning false once the data has
// run out.
Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + osErrorText(errno)};
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::FileReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), dctx_(ZSTD_createDCtx()) {
  in_.resize(ZSTD_DStreamInSize());
}

FileReader::~FileReader() {
  ::close(fd_);
  ZSTD_freeDCtx(dctx_);
}

Result<bool> FileReader::fill() {
  // Unread bytes move to the front, so out_ holds at most one partial line plus one step.
  out_.erase(0, outPos_);
  outPos_ = 0;
  const std::size_t step = ZSTD_DStreamOutSize();
  for (;;) {
    if (inPos_ == inEnd_) {
      if (eof_) return false;
      ssize_t n;
      do n = ::read(fd_, in_.data(), in_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) return Error{"read " + path_ + ": " + osErrorText(errno)};
      if (n == 0) {
        eof_ = true;
        // The last step's hint was not zero, so the input ended inside a frame.
        if (frameOpen_) truncated_ = true;
        return false;
      }
      inPos_ = 0;
      inEnd_ = static_cast<std::size_t>(n);
    }
    const std::size_t had = out_.size();
    // Room for a full step, cut back below to what was really produced.
    out_.resize(had + step);
    ZSTD_inBuffer in{in_.data(), inEnd_, inPos_};
    ZSTD_outBuffer out{out_.data() + had, step, 0};
    const std::size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
    inPos_ = in.pos;
    out_.resize(had + out.pos);
    if (ZSTD_isError(hint)) {
      // The rest of the file cannot be trusted; what was read stays good.
      truncated_ = true;
      eof_ = true;
      inPos_ = inEnd_;
      return Error{path_ + ": " + ZSTD_getErrorName(hint)};
    }
    // Zero means a frame was completely decoded and flushed; another frame may follow.
    frameOpen_ = hint != 0;
    // A step can take in input and yield nothing yet, so go round again.
    if (out.pos > 0) return true;
  }
}

Result<bool> FileReader::next(Record& r) {
  for (;;) {
    const auto nl = out_.find('\n', outPos_);
    if (nl != std::string::npos) {
      // Points into out_, so it must be parsed before another fill moves those bytes.
      std::string_view line(out_.data() + outPos_, nl - outPos_);
      // Moves on before parsing, so a bad line is not met again.
      outPos_ = nl + 1;
      ++line_;
      if (auto st = parseLine(line, r); !st)
        return Error{path_ + " line " + std::to_string(line_) + ": " + st.error().text};
      return true;
    }
    auto more = fill();
    if (!more) return more.error();
    if (!*more) {
      if (outPos_ < out_.size()) truncated_ = true;  // a line without its end
      return false;
    }
  }
}

}  // namespace feed::record
