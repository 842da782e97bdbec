// libFuzzer target: a Binance REST depth body through the snapshot decoder into a synchroniser
// waiting for it. A body that decodes must sync the book at once (nothing is buffered) and leave
// exactly its own valid levels in it.
//   build-fuzz/rest_snapshot_fuzz -timeout=5 CORPUS_DIR
#include <string>

#include "fuzz_support.h"
#include "venues/binance/decode.h"
#include "venues/binance/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto snap = decodeBinanceSnapshot(body);
  if (!snap) {
    FUZZ_CHECK(!snap.error().text.empty());
    return 0;
  }
  OrderBook book;
  BinSyncer syncer(book);
  syncer.start();
  FUZZ_CHECK(!syncer.onSnapshot(snap->lastUpdateId, snap->bids, snap->asks));
  FUZZ_CHECK(syncer.loaded() && !syncer.fetching());
  FUZZ_CHECK(syncer.lastU() == snap->lastUpdateId);
  fuzz::checkBookHolds(book.view(fuzz::kAllLevels, 25), fuzz::snapshotSide(snap->bids.rows()),
                       fuzz::snapshotSide(snap->asks.rows()));
  return 0;
}
