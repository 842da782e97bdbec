// Envelope JSON: encoding in wire order with the omission rules, and decoding of hub messages.
#include "envelope.h"

#include <simdjson.h>

#include <algorithm>

#include "json_writer.h"
#include "util/text.h"

namespace feed {

// ---- Encoding ----

namespace {

// The levels of a snapshot are most of the envelopes' bytes: each is put together in a local
// buffer and appended once. closing is the level's end: ,"side":"bid"} or ,"side":"ask"}.
std::optional<Error> appendLevels(std::string& out, std::span<const Level> levels,
                                  std::string_view closing, bool& first) {
  static constexpr std::string_view kPrice = R"({"price":)";
  static constexpr std::string_view kSize = R"(,"size":)";
  for (const Level& l : levels) {
    char buf[1 + kPrice.size() + kSize.size() + 2 * kMaxJsonNumber + 16];
    char* o = buf;
    if (!first) *o++ = ',';
    first = false;
    o = std::copy(kPrice.begin(), kPrice.end(), o);
    char* end = formatJsonNumber(o, l.price);
    if (!end) return unsupportedNumber(l.price);
    o = std::copy(kSize.begin(), kSize.end(), end);
    end = formatJsonNumber(o, l.size);
    if (!end) return unsupportedNumber(l.size);
    o = std::copy(closing.begin(), closing.end(), end);
    out.append(buf, static_cast<size_t>(o - buf));
  }
  return std::nullopt;
}

void writeEnvelope(JsonWriter& w, const Envelope& e) {
  w.beginObject();
  w.key("id");
  w.string(e.id);
  w.key("type");
  w.string(e.type);
  w.key("version");
  w.string(e.version);
  w.key("ts");
  w.integer(e.ts);
  if (e.seq != 0) {
    w.key("seq");
    w.integer(e.seq);
  }
  w.key("source");
  w.string(e.source);
  w.key("topic");
  w.string(e.topic);
  if (e.durable) {
    w.key("durable");
    w.boolean(true);
  }
  if (e.ttl != 0) {
    w.key("ttl");
    w.integer(e.ttl);
  }
  if (!e.persistentMeta.empty()) {  // std::map: keys in byte order, as hub peers sort them
    w.key("persistent_meta");
    w.beginObject();
    for (const auto& [k, v] : e.persistentMeta) {
      w.key(k);
      w.raw(v);
    }
    w.endObject();
  }
  if (e.routing) {
    w.key("routing");
    w.beginObject();
    if (!e.routing->shardKey.empty()) {
      w.key("shard_key");
      w.string(e.routing->shardKey);
    }
    if (e.routing->replayable) {
      w.key("replayable");
      w.boolean(*e.routing->replayable);
    }
    w.endObject();
  }
  w.key("payload");
  w.raw(e.payload);
  if (e.ack) {
    w.key("ack");
    w.beginObject();
    w.key("for_id");
    w.string(e.ack->forId);
    w.key("status");
    w.string(e.ack->status);
    if (!e.ack->reason.empty()) {
      w.key("reason");
      w.string(e.ack->reason);
    }
    w.endObject();
  }
  if (!e.explorerMeta.empty()) {
    w.key("explorer_meta");
    w.beginObject();
    for (const auto& [k, v] : e.explorerMeta) {
      w.key(k);
      w.string(v);
    }
    w.endObject();
  }
  if (e.replayed) {
    w.key("replayed");
    w.boolean(true);
  }
  if (e.replayMeta) {
    w.key("replay_meta");
    w.beginObject();
    w.key("replay_id");
    w.string(e.replayMeta->replayId);
    w.key("original_ts");
    w.integer(e.replayMeta->originalTs);
    w.endObject();
  }
  w.endObject();
}

}  // namespace

Status encodePayload(const TickerPayload& p, std::string& out) {
  JsonWriter w(out);
  w.beginObject();
  w.key("symbol");
  w.string(p.symbol);
  w.key("price");
  w.number(p.price);
  w.key("best_bid");
  w.number(p.bestBid);
  w.key("best_ask");
  w.number(p.bestAsk);
  w.key("last_size");
  w.number(p.lastSize);
  w.key("side");
  w.string(p.side);
  w.key("volume_24h");
  w.number(p.volume24h);
  w.endObject();
  return w.status();
}

Status encodePayload(const TradePayload& p, std::string& out) {
  JsonWriter w(out);
  w.beginObject();
  w.key("symbol");
  w.string(p.symbol);
  w.key("price");
  w.number(p.price);
  w.key("size");
  w.number(p.size);
  w.key("trade_id");
  w.string(p.tradeId);
  w.endObject();
  return w.status();
}

Status encodePayload(const SnapshotPayload& p, std::string& out) {
  JsonWriter w(out);
  w.beginObject();
  w.key("symbol");
  w.string(p.symbol);
  w.key("book");
  w.beginArray();
  for (const BookLevel& l : p.book) {
    w.beginObject();
    w.key("price");
    w.number(l.price);
    w.key("size");
    w.number(l.size);
    w.key("side");
    w.string(l.side);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.status();
}

Status encodePayload(const SnapshotViewPayload& p, std::string& out) {
  out.append(R"({"symbol":)");
  appendJsonString(out, p.symbol);
  out.append(R"(,"book":[)");
  bool first = true;
  if (auto e = appendLevels(out, p.bids, R"(,"side":"bid"})", first)) return *e;
  if (auto e = appendLevels(out, p.asks, R"(,"side":"ask"})", first)) return *e;
  out.append("]}");
  return {};
}

Status encodeEnvelope(const Envelope& env, std::string& out) {
  JsonWriter w(out);
  writeEnvelope(w, env);
  return w.status();
}

Status encodePubFrame(const PubFrame& frame, std::string& out) {
  JsonWriter w(out);
  w.beginObject();
  w.key("cmd");
  w.string(frame.cmd);
  w.key("body");
  if (frame.body) {
    writeEnvelope(w, *frame.body);
  } else {
    w.null();
  }
  w.endObject();
  return w.status();
}

// ---- Decoding ----

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Folds a member name for the case-insensitive match: ASCII letters to lower case, and the
// few non-ASCII letters whose case forms are ASCII (long s, Kelvin sign, dotted and dotless i)
// to those letters. Any other non-ASCII character cannot match a record member: empty result.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    char32_t cp;
    int n = decodeUtf8(name, i, cp);
    if (n == 0) return {};
    switch (cp) {
      case 0x017f:
        out.push_back('s');
        break;
      case 0x212a:
        out.push_back('k');
        break;
      case 0x0130:
      case 0x0131:
        out.push_back('i');
        break;
      default:
        return {};
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// A member name as matched against the record: itself when it can only match exactly, else
// folded. Record names are lower-case ASCII, so an exact match is also the folded one.
class MemberName {
 public:
  explicit MemberName(std::string_view name) : name_(name) {
    for (char c : name) {
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
        folded_ = foldName(name);
        name_ = folded_;
        break;
      }
    }
  }
  MemberName(const MemberName&) = delete;
  MemberName& operator=(const MemberName&) = delete;
  bool operator==(std::string_view want) const { return name_ == want; }

 private:
  std::string folded_;
  std::string_view name_;
};

std::string_view kindName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::BOOL:
      return "bool";
    case element_type::STRING:
      return "string";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// Byte spans of the member values of the JSON object at the start of text, in document order,
// so members can keep their text exactly as received. The text has been validated already.
class RawScanner {
 public:
  explicit RawScanner(std::string_view t) : t_(t) {}

  std::vector<std::string_view> objectValues() {
    std::vector<std::string_view> values;
    ws();
    if (i_ >= t_.size() || t_[i_] != '{') return values;
    ++i_;
    ws();
    if (i_ < t_.size() && t_[i_] == '}') return values;
    while (i_ < t_.size()) {
      ws();
      skipString();  // the name
      ws();
      ++i_;  // ':'
      ws();
      size_t start = i_;
      skipValue();
      values.push_back(t_.substr(start, i_ - start));
      ws();
      if (i_ >= t_.size() || t_[i_] != ',') break;
      ++i_;
    }
    return values;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  void skipString() {
    ++i_;  // opening quote
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
  }
  void skipValue() {
    if (i_ >= t_.size()) return;
    char c = t_[i_];
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < t_.size()) {
        char d = t_[i_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i_;
            return;
          }
        }
        ++i_;
      }
    } else {
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
             t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
        ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

class Decoder {
 public:
  std::optional<Error> error;

  void typeError(element v, std::string_view field, std::string_view want) {
    if (error) return;  // the first mismatch is the one reported
    std::string t = "json: cannot unmarshal ";
    t.append(kindName(v.type())).append(" into field ").append(field).append(" of type ");
    t.append(want);
    error = Error{std::move(t)};
  }

  void str(element v, std::string& dst, std::string_view field) {
    std::string_view s;
    if (v.is_null()) {
      dst.clear();
    } else if (v.get(s) == simdjson::SUCCESS) {
      dst.assign(s);
    } else {
      typeError(v, field, "string");
    }
  }

  void i64(element v, std::int64_t& dst, std::string_view field) {
    std::int64_t n;
    if (v.is_null()) {
      dst = 0;
    } else if (v.type() == element_type::INT64 && v.get(n) == simdjson::SUCCESS) {
      dst = n;
    } else {
      typeError(v, field, "int64");
    }
  }

  void boolean(element v, bool& dst, std::string_view field) {
    bool b;
    if (v.is_null()) {
      dst = false;
    } else if (v.get(b) == simdjson::SUCCESS) {
      dst = b;
    } else {
      typeError(v, field, "bool");
    }
  }

  // Hands each member of an object value to fn; false (with the error set) for a non-object.
  template <class Fn>
  bool members(element v, std::string_view field, Fn&& fn) {
    object o;
    if (v.get(o) != simdjson::SUCCESS) {
      typeError(v, field, "object");
      return false;
    }
    for (auto kv : o) fn(kv.key, kv.value);
    return true;
  }

  void routing(element v, std::optional<RoutingMeta>& dst) {
    if (v.is_null()) return dst.reset();
    RoutingMeta r;
    if (!members(v, "routing", [&](std::string_view name, element m) {
          const MemberName k(name);
          if (k == "shard_key") {
            str(m, r.shardKey, "routing.shard_key");
          } else if (k == "replayable") {
            bool b = false;
            if (m.is_null()) {
              r.replayable.reset();
            } else if (m.get(b) == simdjson::SUCCESS) {
              r.replayable = b;
            } else {
              typeError(m, "routing.replayable", "bool");
            }
          }
        }))
      return;
    dst = std::move(r);
  }

  void ack(element v, std::optional<AckMeta>& dst) {
    if (v.is_null()) return dst.reset();
    AckMeta a;
    if (!members(v, "ack", [&](std::string_view name, element m) {
          const MemberName k(name);
          if (k == "for_id") {
            str(m, a.forId, "ack.for_id");
          } else if (k == "status") {
            str(m, a.status, "ack.status");
          } else if (k == "reason") {
            str(m, a.reason, "ack.reason");
          }
        }))
      return;
    dst = std::move(a);
  }

  void replayMeta(element v, std::optional<ReplayMeta>& dst) {
    if (v.is_null()) return dst.reset();
    ReplayMeta r;
    if (!members(v, "replay_meta", [&](std::string_view name, element m) {
          const MemberName k(name);
          if (k == "replay_id") {
            str(m, r.replayId, "replay_meta.replay_id");
          } else if (k == "original_ts") {
            i64(m, r.originalTs, "replay_meta.original_ts");
          }
        }))
      return;
    dst = std::move(r);
  }

  void explorerMeta(element v, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (v.is_null()) return;
    members(v, "explorer_meta", [&](std::string_view k, element m) {
      std::string s;
      str(m, s, "explorer_meta");
      dst[std::string(k)] = std::move(s);
    });
  }

  // Values keep their text as received; raw is the member's own text.
  void persistentMeta(element v, std::string_view raw, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (v.is_null()) return;
    object o;
    if (v.get(o) != simdjson::SUCCESS) return typeError(v, "persistent_meta", "object");
    std::vector<std::string_view> texts = RawScanner(raw).objectValues();
    size_t i = 0;
    for (auto kv : o) {
      dst[std::string(kv.key)] = std::string(i < texts.size() ? texts[i] : std::string_view{});
      ++i;
    }
  }
};

}  // namespace

DecodedEnvelope decodeEnvelope(std::string_view json) {
  DecodedEnvelope out;
  thread_local simdjson::dom::parser parser;
  element doc;
  if (auto err = parser.parse(json.data(), json.size()).get(doc); err) {
    out.error = Error{std::string("json: ") + simdjson::error_message(err)};
    return out;
  }
  if (doc.is_null()) return out;  // null decodes to an empty record
  object obj;
  if (doc.get(obj) != simdjson::SUCCESS) {
    out.error = Error{std::string("json: cannot unmarshal ") + std::string(kindName(doc.type())) +
                      " into an envelope"};
    return out;
  }

  std::vector<std::string_view> raw = RawScanner(json).objectValues();
  Decoder d;
  Envelope& e = out.env;
  size_t index = 0;
  for (auto kv : obj) {
    const MemberName k(kv.key);
    const element v = kv.value;
    const std::string_view text = index < raw.size() ? raw[index] : std::string_view{};
    ++index;
    if (k == "id") {
      d.str(v, e.id, "id");
    } else if (k == "type") {
      d.str(v, e.type, "type");
    } else if (k == "version") {
      d.str(v, e.version, "version");
    } else if (k == "ts") {
      d.i64(v, e.ts, "ts");
    } else if (k == "seq") {
      d.i64(v, e.seq, "seq");
    } else if (k == "source") {
      d.str(v, e.source, "source");
    } else if (k == "topic") {
      d.str(v, e.topic, "topic");
    } else if (k == "durable") {
      d.boolean(v, e.durable, "durable");
    } else if (k == "ttl") {
      d.i64(v, e.ttl, "ttl");
    } else if (k == "persistent_meta") {
      d.persistentMeta(v, text, e.persistentMeta);
    } else if (k == "routing") {
      d.routing(v, e.routing);
    } else if (k == "payload") {
      e.payload.assign(text);  // any JSON value, null included, exactly as sent
    } else if (k == "ack") {
      d.ack(v, e.ack);
    } else if (k == "explorer_meta") {
      d.explorerMeta(v, e.explorerMeta);
    } else if (k == "replayed") {
      d.boolean(v, e.replayed, "replayed");
    } else if (k == "replay_meta") {
      d.replayMeta(v, e.replayMeta);
    }
  }
  out.error = std::move(d.error);
  return out;
}

}  // namespace feed
