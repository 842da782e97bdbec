// libFuzzer target: arbitrary bytes through parsing, expansion and decoding into the
// configuration, then validation. Any outcome but a crash, a hang or a leak is fine.
//   LSAN_OPTIONS=suppressions=fuzz/lsan.supp build-fuzz/config_decode_fuzz -timeout=5 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/expand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feed::Config cfg;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (feed::decode(text, cfg).ok()) (void)feed::validate(cfg);
  return 0;
}
