// A recording as a replay reads it: every file it names (a directory stands for the recording
// files in it), merged into one stream in order of receive time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "record/file_reader.h"
#include "record/format.h"
#include "util/result.h"

namespace feed::record {

// The files of paths, in order: a file as given, a directory's "*.rec.zst" files sorted by
// name (venue, then start time). Errors: a path that does not exist, a directory with no
// recording file in it.
Result<std::vector<std::string>> recordingFiles(const std::vector<std::string>& paths);

// The records of several files in order of receive time; records received at the same
// nanosecond come in the order of the files.
class MergedReader {
 public:
  static Result<MergedReader> open(const std::vector<std::string>& files);

  // The next record: true, or false once every file is at its end. A line that does not parse
  // is returned as an error, and the next call goes on after it.
  Result<bool> next(Record& r);

  // Files that ended inside a frame or a line (a crash, a full disk), for the closing log line.
  std::vector<std::string> truncatedFiles() const;

 private:
  struct Source {
    std::unique_ptr<FileReader> reader;
    Record head;  // its next record, when has
    bool has = false;
    bool done = false;  // at its end
  };
  // Reads the next record of source i into its head; a parse error is returned once, and the
  // source moves on.
  Status advance(std::size_t i);

  std::vector<Source> sources_;
};

}  // namespace feed::record
