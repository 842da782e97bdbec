/*
 * Turns the text of a growing JSON stream into envelopes that tests can compare. The splitter
 * finds where each top-level value ends, the decoder copies its fields into plain structs, and the
 * reader chains the two and accumulates the results across calls.
 */
#include "stdout_envelopes.h"

#include <sstream>

namespace feed::test {

std::string describe(const Book& b) {
  std::ostringstream out;
  // Seventeen significant digits tell any two different doubles apart; 0.1 prints as
  // 0.10000000000000001.
  out.precision(17);
  for (const auto* side : {&b.bids, &b.asks}) {
    out << (side == &b.bids ? "bids:" : " asks:");
    for (const auto& l : *side) out << ' ' << l.price << 'x' << l.size;
  }
  return out.str();
}

StdoutEnvelope decodeEnvelope(simdjson::dom::parser& parser, const std::string& text) {
  // The element points into the parser's buffers, which the next parse reuses, so every string is
  // copied out. A missing or mistyped member makes value() throw.
  simdjson::dom::element doc = parser.parse(text);
  StdoutEnvelope e;
  e.type = std::string(doc["type"].get_string().value());
  e.topic = std::string(doc["topic"].get_string().value());
  e.source = std::string(doc["source"].get_string().value());
  e.ts = doc["ts"].get_int64().value();
  simdjson::dom::element p = doc["payload"];
  e.symbol = std::string(p["symbol"].get_string().value());
  if (e.type == "snapshot") {
    for (simdjson::dom::element l : p["book"].get_array()) {
      // Levels keep the order of the input; nothing sorts them here.
      Level lvl{l["price"].get_double().value(), l["size"].get_double().value()};
      (l["side"].get_string().value() == "bid" ? e.book.bids : e.book.asks).push_back(lvl);
    }
  } else if (e.type == "ticker") {
    e.price = p["price"].get_double().value();
    e.bestBid = p["best_bid"].get_double().value();
    e.bestAsk = p["best_ask"].get_double().value();
    e.lastSize = p["last_size"].get_double().value();
    e.volume24h = p["volume_24h"].get_double().value();
    e.side = std::string(p["side"].get_string().value());
  } else if (e.type == "trade") {
    e.price = p["price"].get_double().value();
    e.size = p["size"].get_double().value();
    e.tradeId = std::string(p["trade_id"].get_string().value());
  }
  return e;
}

std::vector<std::string> JsonValueSplitter::next(const std::string& text) {
  std::vector<std::string> values;
  // Scanning resumes at pos_, so text must still begin with everything passed earlier. After
  // {"a":1}{"b the first value is returned, while depth 1, start_ 7 and the open string carry
  // over.
  for (; pos_ < text.size(); ++pos_) {
    char c = text[pos_];
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        inString_ = false;
      // Brackets inside strings must not change the depth.
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (depth_++ == 0) start_ = pos_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      values.push_back(text.substr(start_, pos_ + 1 - start_));
    }
  }
  return values;
}

std::vector<std::string> splitValues(const std::string& text, bool* layoutOk) {
  std::vector<std::string> values = JsonValueSplitter().next(text);
  if (layoutOk) {
    std::string joined;
    // Rebuilds the expected layout; only an unfinished object may follow it.
    for (const auto& v : values) joined += v + "\n";
    *layoutOk = text.compare(0, joined.size(), joined) == 0 &&
                (text.size() == joined.size() || text[joined.size()] == '{');
  }
  return values;
}

const std::vector<StdoutEnvelope>& EnvelopeReader::update(const std::string& out) {
  for (const auto& v : splitter_.next(out)) all_.push_back(decodeEnvelope(parser_, v));
  return all_;
}

}  // namespace feed::test
