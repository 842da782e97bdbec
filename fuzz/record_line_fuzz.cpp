// libFuzzer target: recording lines, one per input line, as a replay reads them from a file
// that may be damaged or hand-edited. A line that parses must write back to a line that parses
// to the same record, and that line must write back to itself: the format loses nothing.
//   build-fuzz/record_line_fuzz -timeout=5 CORPUS_DIR
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "record/format.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed::record;
  Record r, again;
  for (std::string_view line : feed::fuzz::lines(data, size)) {
    if (!parseLine(line, r)) continue;
    std::string written;
    appendLine(r, written);
    FUZZ_CHECK(!written.empty() && written.back() == '\n');
    FUZZ_CHECK(written.find('\n') == written.size() - 1);
    written.pop_back();
    FUZZ_CHECK(parseLine(written, again).ok());
    FUZZ_CHECK(again.recvNanos == r.recvNanos && again.venue == r.venue && again.conn == r.conn);
    FUZZ_CHECK(again.kind == r.kind && again.status == r.status && again.name == r.name);
    FUZZ_CHECK(again.retryAfter == r.retryAfter && again.data == r.data);
    std::string rewritten;
    appendLine(again, rewritten);
    FUZZ_CHECK(rewritten == written + '\n');
  }
  return 0;
}
