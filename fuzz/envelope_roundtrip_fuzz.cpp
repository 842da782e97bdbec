// libFuzzer target: the envelope writer as a round trip. Envelopes and payloads built from
// arbitrary texts, integers and doubles (any bit pattern: NaN, infinities, subnormals, -0) are
// encoded; a non-finite number must be refused, anything else must read back with a JSON parser
// as the same values: texts equal, with each invalid UTF-8 byte turned into U+FFFD, numbers equal
// to the last bit. The two snapshot encoders must write the same text, and the pub frame and the
// dry-run writer's indented form must carry the same JSON.
//   build-fuzz/envelope_roundtrip_fuzz -timeout=5 CORPUS_DIR
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/write.h"
#include "publish/envelope_encode.h"

namespace feed {
namespace {

using simdjson::dom::element;

// The text a JSON reader must get back for s: valid UTF-8 sequences as they are (no overlong
// forms, no surrogates, nothing above U+10FFFF), each other byte as U+FFFD. Written from the
// UTF-8 definition, apart from the writer's own decoder.
std::string readableText(std::string_view s) {
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80)
      n = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      n = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      n = cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      n = cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Whether simdjson reads an integer token (an optional minus, then digits) as an integer: from
// -2^63 up to 2^64 - 1. Beyond that it refuses the token, though it is valid JSON and the number
// form writes such integers for doubles up to 1e21: -9356854072285766000 as much as
// 100000000000000000000.
bool fitsSimdjsonInteger(std::string_view token) {
  const char* end = token.data() + token.size();
  if (token.front() == '-') {
    std::int64_t v;
    return std::from_chars(token.data(), end, v).ec == std::errc{};
  }
  std::uint64_t v;
  return std::from_chars(token.data(), end, v).ec == std::errc{};
}

// The text with each integer token simdjson would refuse given a ".0", so the parser reads it as
// the decimal it is; any JSON reader takes the original as a number.
std::string parseable(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  auto startsNumber = [&](std::size_t i) {  // not a fraction or an exponent
    if (i > 0 && json[i - 1] == '-') --i;
    return i == 0 || std::string_view(":[, \n\t\r").find(json[i - 1]) != std::string_view::npos;
  };
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    out.push_back(c);
    if (inString) {
      if (c == '\\' && i + 1 < json.size())
        out.push_back(json[++i]);
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c >= '0' && c <= '9' && startsNumber(i)) {
      std::size_t end = i;
      while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
      const bool plain =
          end == json.size() || (json[end] != '.' && json[end] != 'e' && json[end] != 'E');
      out.append(json.substr(i + 1, end - i - 1));
      const std::size_t start = i > 0 && json[i - 1] == '-' ? i - 1 : i;
      if (plain && !fitsSimdjsonInteger(json.substr(start, end - start))) out.append(".0");
      i = end - 1;
    }
  }
  return out;
}

simdjson::error_code parse(simdjson::dom::parser& parser, std::string_view json, element& doc) {
  return parser.parse(parseable(json)).get(doc);
}

struct Reader {
  explicit Reader(FuzzedDataProvider& in) : in(in) {}
  FuzzedDataProvider& in;
  std::deque<std::string> texts;  // payloads hold views: their texts must not move

  std::string_view text() { return texts.emplace_back(in.ConsumeRandomLengthString(64)); }
  double number() {
    return in.ConsumeBool() ? std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>())
                            : static_cast<double>(in.ConsumeIntegral<std::int32_t>()) / 100;
  }
};

void checkText(element v, std::string_view sent) {
  std::string_view got;
  FUZZ_CHECK(v.get(got) == simdjson::SUCCESS);
  FUZZ_CHECK(got == readableText(sent));
}

void checkNumber(element v, double sent) {
  double got = 0;
  FUZZ_CHECK(v.get(got) == simdjson::SUCCESS);
  FUZZ_CHECK(got == sent);  // -0 is written as 0, which compares equal
}

void checkInteger(element v, std::int64_t sent) {
  std::int64_t got = 0;
  FUZZ_CHECK(v.get(got) == simdjson::SUCCESS);
  FUZZ_CHECK(got == sent);
}

element member(element obj, std::string_view key) {
  element v;
  FUZZ_CHECK(obj[key].get(v) == simdjson::SUCCESS);
  return v;
}

bool finite(std::initializer_list<double> ds) {
  for (double d : ds)
    if (!std::isfinite(d)) return false;
  return true;
}

// Encodes one payload of a kind the input picks and checks it against its own JSON; false when
// a number was not finite (and the encoder refused it).
bool payload(Reader& r, simdjson::dom::parser& parser, std::string& out) {
  switch (r.in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      TickerPayload p{r.text(),   r.number(), r.number(), r.number(),
                      r.number(), r.text(),   r.number()};
      const bool ok = encodePayload(p, out).ok();
      FUZZ_CHECK(ok == finite({p.price, p.bestBid, p.bestAsk, p.lastSize, p.volume24h}));
      if (!ok) return false;
      element doc;
      FUZZ_CHECK(parse(parser, out, doc) == simdjson::SUCCESS);
      checkText(member(doc, "symbol"), p.symbol);
      checkNumber(member(doc, "price"), p.price);
      checkNumber(member(doc, "best_bid"), p.bestBid);
      checkNumber(member(doc, "best_ask"), p.bestAsk);
      checkNumber(member(doc, "last_size"), p.lastSize);
      checkText(member(doc, "side"), p.side);
      checkNumber(member(doc, "volume_24h"), p.volume24h);
      return true;
    }
    case 1: {
      TradePayload p{r.text(), r.number(), r.number(), r.text()};
      const bool ok = encodePayload(p, out).ok();
      FUZZ_CHECK(ok == finite({p.price, p.size}));
      if (!ok) return false;
      element doc;
      FUZZ_CHECK(parse(parser, out, doc) == simdjson::SUCCESS);
      checkText(member(doc, "symbol"), p.symbol);
      checkNumber(member(doc, "price"), p.price);
      checkNumber(member(doc, "size"), p.size);
      checkText(member(doc, "trade_id"), p.tradeId);
      return true;
    }
    default: {
      std::vector<Level> bids(r.in.ConsumeIntegralInRange(0, 4)),
          asks(r.in.ConsumeIntegralInRange(0, 4));
      bool allFinite = true;
      SnapshotPayload p{r.text(), {}};
      for (auto* side : {&bids, &asks}) {
        for (Level& l : *side) {
          l = Level{r.number(), r.number()};
          allFinite = allFinite && finite({l.price, l.size});
          p.book.push_back({l.price, l.size, side == &bids ? "bid" : "ask"});
        }
      }
      std::string viewText;
      const bool ok = encodePayload(p, out).ok();
      const bool viewOk = encodePayload(SnapshotViewPayload{p.symbol, bids, asks}, viewText).ok();
      FUZZ_CHECK(ok == allFinite && viewOk == allFinite);
      if (!ok) return false;
      FUZZ_CHECK(viewText == out);
      element doc;
      FUZZ_CHECK(parse(parser, out, doc) == simdjson::SUCCESS);
      checkText(member(doc, "symbol"), p.symbol);
      simdjson::dom::array book;
      FUZZ_CHECK(member(doc, "book").get(book) == simdjson::SUCCESS);
      FUZZ_CHECK(book.size() == p.book.size());
      std::size_t i = 0;
      for (element l : book) {
        checkNumber(member(l, "price"), p.book[i].price);
        checkNumber(member(l, "size"), p.book[i].size);
        checkText(member(l, "side"), p.book[i].side);
        ++i;
      }
      return true;
    }
  }
}

}  // namespace
}  // namespace feed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  FuzzedDataProvider in(data, size);
  Reader r(in);
  static simdjson::dom::parser payloadParser, envParser, otherParser;

  Envelope e;
  if (!payload(r, payloadParser, e.payload)) return 0;
  e.id = r.text();
  e.type = r.text();
  e.version = r.text();
  e.ts = in.ConsumeIntegral<std::int64_t>();
  e.seq = in.ConsumeIntegral<std::int64_t>();
  e.source = r.text();
  e.topic = r.text();
  e.durable = in.ConsumeBool();
  e.ttl = in.ConsumeIntegral<std::int64_t>();
  if (in.ConsumeBool()) e.routing = RoutingMeta{std::string(r.text()), std::nullopt};
  if (in.ConsumeBool())
    e.ack = AckMeta{std::string(r.text()), std::string(r.text()), std::string(r.text())};
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n)
    e.explorerMeta[std::string(r.text())] = r.text();
  e.replayed = in.ConsumeBool();

  std::string json;
  FUZZ_CHECK(encodeEnvelope(e, json).ok());
  element doc;
  FUZZ_CHECK(parse(envParser, json, doc) == simdjson::SUCCESS);
  checkText(member(doc, "id"), e.id);
  checkText(member(doc, "type"), e.type);
  checkText(member(doc, "version"), e.version);
  checkInteger(member(doc, "ts"), e.ts);
  if (e.seq != 0) checkInteger(member(doc, "seq"), e.seq);
  checkText(member(doc, "source"), e.source);
  checkText(member(doc, "topic"), e.topic);
  if (e.ttl != 0) checkInteger(member(doc, "ttl"), e.ttl);
  FUZZ_CHECK(simdjson::to_string(member(doc, "payload")) ==
             simdjson::to_string(payloadParser.parse(parseable(e.payload)).value()));
  if (e.ack) {
    element ack = member(doc, "ack");
    checkText(member(ack, "for_id"), e.ack->forId);
    checkText(member(ack, "status"), e.ack->status);
  }
  if (!e.explorerMeta.empty()) {
    simdjson::dom::object meta;
    FUZZ_CHECK(member(doc, "explorer_meta").get(meta) == simdjson::SUCCESS);
    auto sent = e.explorerMeta.begin();
    for (auto [key, value] : meta) {  // in the map's order, repeated keys included
      FUZZ_CHECK(sent != e.explorerMeta.end());
      FUZZ_CHECK(key == readableText(sent->first));
      checkText(value, sent->second);
      ++sent;
    }
    FUZZ_CHECK(sent == e.explorerMeta.end());
  }
  const std::string envelopeJson = simdjson::to_string(doc);

  std::string frame;
  FUZZ_CHECK(encodePubFrame(e, frame).ok());
  element frameDoc;
  FUZZ_CHECK(parse(otherParser, frame, frameDoc) == simdjson::SUCCESS);
  FUZZ_CHECK(simdjson::to_string(member(frameDoc, "body")) == envelopeJson);

  std::string indented;
  FUZZ_CHECK(indentJson(json, indented).ok());
  element indentedDoc;
  FUZZ_CHECK(parse(otherParser, indented, indentedDoc) == simdjson::SUCCESS);
  FUZZ_CHECK(simdjson::to_string(indentedDoc) == envelopeJson);
  return 0;
}
