// libFuzzer target: the bytes of a websocket connection as a server may send them. The first
// input byte picks how the reads cut the stream (1 to 256 bytes a read), the rest is the stream.
// The reader must come to the same steps as when it gets the stream in one read, never hand out
// a message above its limit, and stop at its first failure.
//   build-fuzz/ws_frame_fuzz CORPUS_DIR
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/ws_protocol.h"

namespace {

using feed::net::ws::FrameReader;
constexpr std::uint64_t kLimit = 4096;

std::vector<std::string> steps(std::string_view stream, std::size_t readSize) {
  FrameReader reader(kLimit);
  std::vector<std::string> out;
  std::string msg;
  std::size_t at = 0;
  for (;;) {
    boost::system::error_code ec;
    auto step = reader.next(msg, 64, ec);
    switch (step) {
      case FrameReader::Step::message:
        FUZZ_CHECK(msg.size() <= kLimit);
        out.push_back("m" + msg);
        msg.clear();
        continue;
      case FrameReader::Step::ping:
      case FrameReader::Step::close:
        FUZZ_CHECK(reader.control().size() <= 125);
        out.push_back((step == FrameReader::Step::ping ? "p" : "c") +
                      std::string(reader.control()));
        continue;
      case FrameReader::Step::failed:
        FUZZ_CHECK(ec);
        out.push_back("f" + ec.message());
        return out;
      case FrameReader::Step::more:
        FUZZ_CHECK(!ec);
        break;
    }
    FUZZ_CHECK(msg.size() <= kLimit);
    if (at == stream.size()) return out;
    auto room = reader.space();
    FUZZ_CHECK(!room.empty());
    const std::size_t n = std::min({room.size(), stream.size() - at, readSize});
    std::memcpy(room.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t readSize = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  FUZZ_CHECK(steps(stream, readSize) == steps(stream, stream.size() + 1));
  return 0;
}
