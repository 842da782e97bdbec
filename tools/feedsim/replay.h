// Recorded venue messages for replay (cryptofeed capture files), and the books rebuilt from
// them, which are the simulator's true books while it replays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "book_gen.h"

namespace feedsim {

using Row = std::pair<std::string, std::string>;  // price text, size text

// A book keyed by the numeric price, keeping the texts as they came.
struct TextBook {
  std::map<double, Row, std::greater<>> bids;
  std::map<double, Row> asks;
  void clear();
  // A size that parses as zero removes the level; rows that do not parse are skipped.
  void set(bool bid, const std::string& price, const std::string& size);
};

// {"bids":[["p","s"],...],"asks":[...]} members (without braces), best first, at most depth rows.
std::string sidesJson(const std::vector<Row>& bids, const std::vector<Row>& asks);
std::vector<Row> topRows(const TextBook& book, bool bid, int depth);
// The same for a generated book, its ticks and lots written with the instrument's decimals.
std::vector<Row> topRows(const BookGen& gen, bool bid, int depth);

struct CapturedFrame {
  double ts = 0;     // receive time in the capture, seconds
  std::string json;  // the frame exactly as received
  std::string key;   // coinbase: product_id; binance: stream name
  std::string type;  // coinbase: "type"; binance: the event name "e"
};

// Reads the "<ts>: <json>" lines of a capture; lines of other shapes (the connection line, sent
// frames, blank lines) are skipped. Throws std::runtime_error when the file cannot be read.
std::vector<CapturedFrame> loadCoinbaseCapture(const std::string& path);
std::vector<CapturedFrame> loadBinanceCapture(const std::string& path);
// REST depth bodies by upper-case symbol, from "<url> -> <ts>: <json>" lines.
std::map<std::string, std::string> loadBinanceRestCapture(const std::string& path);

// The same from a recording of feed's (files or directories, as `feed -replay` takes them):
// the websocket messages of its "coinbase" or "binance_futures" venue in order of receive time,
// and of Binance's REST answers the first 200 body per symbol (the one that fits the start of
// the diffs). Throws std::runtime_error when a file cannot be read.
std::vector<CapturedFrame> loadRecordedCoinbase(const std::vector<std::string>& paths);
std::vector<CapturedFrame> loadRecordedBinance(const std::vector<std::string>& paths);
std::map<std::string, std::string> loadRecordedBinanceRest(const std::vector<std::string>& paths);

// Applies a Coinbase "snapshot" or "l2update" to books[product_id] (other types change nothing).
void applyCoinbaseFrame(std::map<std::string, TextBook>& books, const std::string& json);

// A Binance book rebuilt from a REST snapshot and the diffs played after it, with the update-ID
// rule (drop older diffs, first one must span the snapshot, then pu must equal the last u).
struct BinanceReplayBook {
  TextBook book;
  std::int64_t snapId = 0;
  std::int64_t lastU = 0;
  bool loaded = false;
  bool first = true;
  bool broken = false;  // a gap: the book is no longer trustworthy
  void loadSnapshot(const std::string& restBody);
  // json is a combined-stream frame or a bare depthUpdate event.
  void applyDiff(const std::string& json);
};

}  // namespace feedsim
