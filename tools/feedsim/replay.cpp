// Capture file reading and book rebuilding for replay.
#include "replay.h"

#include <simdjson.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "json_text.h"
#include "record/recording.h"

namespace feedsim {

void TextBook::clear() {
  bids.clear();
  asks.clear();
}

// Both texts are parsed before the book is touched, so a bad size leaves the old level in place.
// Keys are numbers: "100.0" and "100.00" are the same level, and the later text replaces the
// earlier.
void TextBook::set(bool bid, const std::string& price, const std::string& size) {
  char* end = nullptr;
  double p = std::strtod(price.c_str(), &end);
  // The whole text must be a number, so "12.5x" is refused. Empty text needs its own test, because
  // strtod then stops at the terminator just as it does after a full parse.
  if (price.empty() || *end != '\0') return;
  double s = std::strtod(size.c_str(), &end);
  if (size.empty() || *end != '\0') return;
  if (bid) {
    if (s == 0)
      bids.erase(p);
    else
      bids[p] = Row{price, size};
  } else {
    if (s == 0)
      asks.erase(p);
    else
      asks[p] = Row{price, size};
  }
}

std::vector<Row> topRows(const BookGen& gen, bool bid, int depth) {
  const Instrument& inst = gen.instrument();
  std::vector<Row> out;
  auto take = [&](const auto& side) {
    for (const auto& [ticks, lots] : side) {
      // The size is cast to signed so that a negative depth gives no rows, as zero does.
      if (static_cast<int>(out.size()) >= depth) break;
      out.emplace_back(fixedText(ticks, inst.priceDecimals), fixedText(lots, inst.sizeDecimals));
    }
  };
  if (bid)
    take(gen.bids());
  else
    take(gen.asks());
  return out;
}

std::vector<Row> topRows(const TextBook& book, bool bid, int depth) {
  std::vector<Row> out;
  // A generic lambda, because the two sides are maps with different orderings and so different
  // types. Bids run from the highest price and asks from the lowest, which puts the best row
  // first.
  auto take = [&](const auto& side) {
    for (const auto& [k, row] : side) {
      if (static_cast<int>(out.size()) >= depth) break;
      out.push_back(row);
    }
  };
  if (bid)
    take(book.bids);
  else
    take(book.asks);
  return out;
}

// One bid and no asks give "bids":[["100.5","2"]],"asks":[] and the caller adds the braces, along
// with other members if it has them. Prices and sizes stay strings, so their digits are kept as
// given.
std::string sidesJson(const std::vector<Row>& bids, const std::vector<Row>& asks) {
  std::string out;
  auto side = [&](const char* name, const std::vector<Row>& rows) {
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ',';
      out += '[';
      appendQuoted(out, rows[i].first);
      out += ',';
      appendQuoted(out, rows[i].second);
      out += ']';
    }
    out += ']';
  };
  side("bids", bids);
  out += ',';
  side("asks", asks);
  return out;
}

namespace {

// "<digits>[.<digits>]: " at the start of the line; returns the position of the JSON text.
std::size_t receivedPrefix(const std::string& line, double& ts) {
  // Zero can mean "no prefix" because a match is at least 3 long: one digit, the colon and the
  // space. For "12.5: {}" the scan stops at 4 and the result is 6.
  std::size_t i = 0;
  while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '.'))
    ++i;
  // The length test comes before the two lookups, so a line that ends in digits is not read past
  // its end.
  if (i == 0 || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != ' ') return 0;
  ts = std::strtod(line.substr(0, i).c_str(), nullptr);
  return i + 2;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The moved-from string can be used again, since getline clears it before filling it.
    lines.push_back(std::move(line));
  }
  return lines;
}

// The text at e, or empty when e is missing or not a string.
std::string textOf(simdjson::simdjson_result<simdjson::dom::element> e) {
  std::string_view s;
  // A price sent as a JSON number also comes back empty, and TextBook::set then skips that row.
  if (e.get_string().get(s)) return {};
  return std::string(s);
}

// A missing or non-array side gives no rows. Entries that are not arrays of at least two are
// skipped, and elements after the second are ignored.
std::vector<Row> rowsOf(simdjson::simdjson_result<simdjson::dom::element> e) {
  std::vector<Row> rows;
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return rows;
  for (auto r : arr) {
    simdjson::dom::array pair;
    if (r.get_array().get(pair) || pair.size() < 2) continue;
    rows.emplace_back(textOf(pair.at(0)), textOf(pair.at(1)));
  }
  return rows;
}

// Every record of a recording, in order of receive time; a line that does not parse is skipped.
template <class Each>
void forEachRecord(const std::vector<std::string>& paths, Each each) {
  auto files = feed::record::recordingFiles(paths);
  if (!files) throw std::runtime_error(files.error().text);
  auto merged = feed::record::MergedReader::open(*files);
  if (!merged) throw std::runtime_error(merged.error().text);
  // One record is reused for the whole run, so the callback must copy what it wants to keep.
  feed::record::Record r;
  for (;;) {
    auto got = merged->next(r);
    // The result has two layers: an error concerns one record and the loop goes on, while a false
    // value means the end.
    if (!got) continue;
    if (!*got) break;
    each(r);
  }
}

void fillCoinbase(simdjson::dom::element doc, CapturedFrame& f) {
  f.type = textOf(doc["type"]);
  if (doc["product_id"].error() == simdjson::SUCCESS) f.key = textOf(doc["product_id"]);
}

// Both fields belong to the combined-stream wrapper. A bare event has neither, so its frame is
// kept with an empty key and type.
void fillBinance(simdjson::dom::element doc, CapturedFrame& f) {
  if (doc["stream"].error() == simdjson::SUCCESS) f.key = textOf(doc["stream"]);
  if (doc["data"]["e"].error() == simdjson::SUCCESS) f.type = textOf(doc["data"]["e"]);
}

template <class Fill>
std::vector<CapturedFrame> loadRecorded(const std::vector<std::string>& paths,
                                        std::string_view venue, Fill fill) {
  // The parser is reused and doc points into its buffers until the next parse, so fill has to copy
  // what it takes out; textOf does so by returning strings.
  simdjson::dom::parser parser;
  std::vector<CapturedFrame> frames;
  forEachRecord(paths, [&](const feed::record::Record& r) {
    if (r.venue != venue || r.kind != feed::record::Kind::text) return;
    CapturedFrame f;
    // Nanoseconds become seconds, the unit of the text captures: 1'500'000'000 gives 1.5.
    f.ts = static_cast<double>(r.recvNanos) / 1e9;
    f.json = r.data;
    simdjson::dom::element doc;
    if (parser.parse(f.json).get(doc)) return;
    fill(doc, f);
    frames.push_back(std::move(f));
  });
  return frames;
}

template <class Fill>
std::vector<CapturedFrame> loadCapture(const std::string& path, Fill fill) {
  simdjson::dom::parser parser;
  std::vector<CapturedFrame> frames;
  for (auto& line : readLines(path)) {
    double ts = 0;
    std::size_t at = receivedPrefix(line, ts);
    // Lines without the time prefix are dropped here, and lines whose remainder is not JSON a
    // little further down.
    if (at == 0) continue;
    CapturedFrame f;
    f.ts = ts;
    f.json = line.substr(at);
    simdjson::dom::element doc;
    if (parser.parse(f.json).get(doc)) continue;
    fill(doc, f);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

std::vector<CapturedFrame> loadCoinbaseCapture(const std::string& path) {
  return loadCapture(path, fillCoinbase);
}

std::vector<CapturedFrame> loadBinanceCapture(const std::string& path) {
  return loadCapture(path, fillBinance);
}

std::vector<CapturedFrame> loadRecordedCoinbase(const std::vector<std::string>& paths) {
  return loadRecorded(paths, "coinbase", fillCoinbase);
}

std::vector<CapturedFrame> loadRecordedBinance(const std::vector<std::string>& paths) {
  return loadRecorded(paths, "binance_futures", fillBinance);
}

std::map<std::string, std::string> loadRecordedBinanceRest(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> bodies;
  forEachRecord(paths, [&](const feed::record::Record& r) {
    if (r.venue != "binance_futures" || r.kind != feed::record::Kind::rest || r.status != 200)
      return;
    auto sym = r.name.find("symbol=");
    if (sym == std::string::npos) return;
    // 7 is the length of "symbol=". Without a following '&' the count becomes huge, and substr
    // cuts it at the end of the name.
    std::string symbol = r.name.substr(sym + 7, r.name.find('&', sym) - (sym + 7));
    for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bodies.emplace(symbol, r.data);  // the first one stays
  });
  return bodies;
}

std::map<std::string, std::string> loadBinanceRestCapture(const std::string& path) {
  std::map<std::string, std::string> bodies;
  for (auto& line : readLines(path)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The search starts at the arrow, so a colon in the URL is not taken for the one after the
    // timestamp.
    auto colon = line.find(": ", arrow);
    if (colon == std::string::npos) continue;
    std::string url = line.substr(0, arrow);
    auto sym = url.find("symbol=");
    if (sym == std::string::npos) continue;
    std::string symbol =
        url.substr(sym + 7, url.find('&', sym) == std::string::npos ? std::string::npos
                                                                    : url.find('&', sym) - sym - 7);
    for (auto& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Plain assignment lets the last body of a symbol win, whereas loadRecordedBinanceRest keeps
    // the first.
    bodies[symbol] = line.substr(colon + 2);
  }
  return bodies;
}

void applyCoinbaseFrame(std::map<std::string, TextBook>& books, const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return;
  std::string type = textOf(doc["type"]);
  if (doc["product_id"].error()) return;
  std::string product = textOf(doc["product_id"]);
  if (type == "snapshot") {
    // A snapshot creates the product's book on first sight and empties an existing one, so levels
    // absent from the new snapshot do not linger.
    TextBook& b = books[product];
    b.clear();
    if (!doc["bids"].error())
      for (auto& r : rowsOf(doc["bids"])) b.set(true, r.first, r.second);
    if (!doc["asks"].error())
      for (auto& r : rowsOf(doc["asks"])) b.set(false, r.first, r.second);
  } else if (type == "l2update") {
    auto it = books.find(product);
    if (it == books.end()) return;  // no snapshot yet: the change has nothing to apply to
    simdjson::dom::array changes;
    if (doc["changes"].get_array().get(changes)) return;
    for (auto c : changes) {
      simdjson::dom::array row;
      // A change is [side, price, size]. The size is the level's new total, not a difference, so
      // set can store it directly; a size of zero removes the level.
      if (c.get_array().get(row) || row.size() < 3) continue;
      std::string side = textOf(row.at(0));
      // Any side text other than "buy" goes to the asks.
      it->second.set(side == "buy", textOf(row.at(1)), textOf(row.at(2)));
    }
  }
}

// The book is left alone until the body has parsed and its ID has been read, so a bad body keeps
// the earlier state. A good one also clears broken, which is the way back after a gap.
void BinanceReplayBook::loadSnapshot(const std::string& restBody) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(restBody).get(doc)) return;
  std::int64_t id = 0;
  if (doc["lastUpdateId"].get_int64().get(id)) return;
  book.clear();
  if (!doc["bids"].error())
    for (auto& r : rowsOf(doc["bids"])) book.set(true, r.first, r.second);
  if (!doc["asks"].error())
    for (auto& r : rowsOf(doc["asks"])) book.set(false, r.first, r.second);
  snapId = lastU = id;
  loaded = true;
  first = true;
  broken = false;
}

// With a snapshot at 100, a diff for 90 to 99 is dropped and one for 95 to 105 is taken as the
// first. The next must then carry pu 105.
void BinanceReplayBook::applyDiff(const std::string& json) {
  if (!loaded || broken) return;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return;
  simdjson::dom::element ev = doc;
  if (!doc["data"].error()) ev = doc["data"].value_unsafe();
  std::int64_t U = 0, u = 0, pu = 0;
  // The three IDs are read before a row is applied, so an event lacking one of them changes
  // neither the book nor the sequence.
  if (ev["U"].get_int64().get(U) || ev["u"].get_int64().get(u) || ev["pu"].get_int64().get(pu))
    return;
  // This test comes before the gap checks, so diffs older than the snapshot are dropped without
  // marking the book broken.
  if (u < snapId) return;
  if (first) {
    if (U > snapId) {
      // The levels stay as they were, but later diffs are ignored until loadSnapshot runs again.
      broken = true;
      return;
    }
    first = false;
  } else if (pu != lastU) {
    broken = true;
    return;
  }
  if (!ev["b"].error())
    for (auto& r : rowsOf(ev["b"])) book.set(true, r.first, r.second);
  if (!ev["a"].error())
    for (auto& r : rowsOf(ev["a"])) book.set(false, r.first, r.second);
  // Updated after the rows, ready to be compared with the next diff's pu.
  lastU = u;
}

}  // namespace feedsim
