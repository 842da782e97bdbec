// Reading a recording file back, record by record, without holding it in memory. A file cut
// short (a crash, a full disk) reads up to its last whole line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record/format.h"
#include "util/result.h"

struct ZSTD_DCtx_s;

namespace feed::record {

class FileReader {
 public:
  // Errors read "open PATH: reason".
  static Result<std::unique_ptr<FileReader>> open(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next record into r: true, or false at the end. An error names the file and line ("PATH
  // line 12: bad receive time"); reading may go on after a line that does not parse.
  Result<bool> next(Record& r);

  // After the end: the file stopped inside a frame, or in the middle of a line.
  bool truncated() const { return truncated_; }
  const std::string& path() const { return path_; }

 private:
  FileReader(int fd, std::string path);
  // More decompressed bytes behind the unread ones; false at the end of the file.
  Result<bool> fill();

  int fd_ = -1;
  std::string path_;
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::string in_, out_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::size_t outPos_ = 0;  // the first unread byte of out_
  bool frameOpen_ = false;  // a frame was begun and not ended
  bool eof_ = false, truncated_ = false;
  std::int64_t line_ = 0;
};

}  // namespace feed::record
