// The envelope stream feed prints on standard output in dry run (indented JSON values, one after
// another), read back by the tests that run the binary.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace feed::test {

struct Level {
  double price = 0, size = 0;
  bool operator==(const Level&) const = default;
};

// Each side best first.
struct Book {
  std::vector<Level> bids, asks;
  bool operator==(const Book&) const = default;
};

// Both sides on one line, every number to the last digit, for failure messages.
std::string describe(const Book& b);

// One envelope with the payload members the tests look at.
struct StdoutEnvelope {
  std::string type, topic, source, symbol;
  std::int64_t ts = 0;
  Book book;                                                     // snapshot
  double price = 0, size = 0;                                    // ticker and trade; trade
  double bestBid = 0, bestAsk = 0, lastSize = 0, volume24h = 0;  // ticker
  std::string side, tradeId;                                     // ticker and trade; trade
};

// Throws when text is not an envelope carrying the members its type must have.
StdoutEnvelope decodeEnvelope(simdjson::dom::parser& parser, const std::string& text);

// Cuts a growing stream into its complete top-level JSON values; a value still being written
// is kept for the next call.
class JsonValueSplitter {
 public:
  // The values completed since the last call; text is the whole stream so far.
  std::vector<std::string> next(const std::string& text);

 private:
  std::size_t pos_ = 0, start_ = 0;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

// The complete top-level values of text. layoutOk: every value is followed by exactly one line
// break and nothing else.
std::vector<std::string> splitValues(const std::string& text, bool* layoutOk);

// Decodes the envelopes of a growing stream as they complete.
class EnvelopeReader {
 public:
  // Every envelope of out so far; out is the whole stream, each call a longer copy of it.
  const std::vector<StdoutEnvelope>& update(const std::string& out);

 private:
  JsonValueSplitter splitter_;
  simdjson::dom::parser parser_;
  std::vector<StdoutEnvelope> all_;
};

}  // namespace feed::test
