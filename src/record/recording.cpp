// Reading a whole recording: see recording.h.
#include "record/recording.h"

#include <algorithm>
#include <filesystem>

namespace feed::record {

namespace fs = std::filesystem;

Result<std::vector<std::string>> recordingFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return Error{"open " + path + ": no such file or directory"};
    if (!fs::is_directory(status)) {
      files.push_back(path);
      continue;
    }
    // Sorted within this directory alone, so its files keep the place the directory has in paths;
    // MergedReader settles equal receive times by that order.
    std::vector<std::string> inDir;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.ends_with(".rec.zst")) inDir.push_back(entry.path());
    }
    // A directory that cannot be opened yields an end iterator and so an empty inDir; testing ec
    // first keeps that from being reported as a directory without recordings.
    if (ec) return Error{"read " + path + ": " + ec.message()};
    if (inDir.empty()) return Error{path + ": no recording files (*.rec.zst) in it"};
    std::sort(inDir.begin(), inDir.end());
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  return files;
}

Result<MergedReader> MergedReader::open(const std::vector<std::string>& files) {
  MergedReader m;
  for (const auto& f : files) {
    auto reader = FileReader::open(f);
    if (!reader) return reader.error();
    m.sources_.push_back(Source{std::move(*reader), {}, false, false});
  }
  return m;
}

Status MergedReader::advance(std::size_t i) {
  Source& s = sources_[i];
  auto got = s.reader->next(s.head);
  if (!got) {
    // done stays false here, so the following next() reads this source again.
    s.has = false;
    return got.error();
  }
  s.has = *got;
  return {};
}

Result<bool> MergedReader::next(Record& r) {
  // Every source that is not at its end gets its head (the one taken last time, at first all
  // of them).
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].has || sources_[i].done) continue;
    // Returning early loses nothing: sources already filled keep has set, and their heads wait for
    // the following call.
    if (auto st = advance(i); !st) return st.error();
    if (!sources_[i].has) sources_[i].done = true;
  }
  std::size_t best = sources_.size();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (!sources_[i].has) continue;
    // The strict comparison lets the earlier file win a tie: with heads at 50, 40 and 40, source 1
    // is picked, not source 2.
    if (best == sources_.size() || sources_[i].head.recvNanos < sources_[best].head.recvNanos)
      best = i;
  }
  if (best == sources_.size()) return false;
  // Swapping gives the caller's old strings to the head, so their capacity can serve the next
  // read; the head is stale until has is set again.
  std::swap(r, sources_[best].head);
  sources_[best].has = false;
  return true;
}

std::vector<std::string> MergedReader::truncatedFiles() const {
  std::vector<std::string> out;
  for (const auto& s : sources_)
    if (s.reader->truncated()) out.push_back(s.reader->path());
  return out;
}

}  // namespace feed::record
