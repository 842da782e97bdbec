// Envelope JSON: encoding in wire order with the omission rules, and decoding of hub messages.
#include "envelope.h"

#include <algorithm>

#include "json_read.h"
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
    // Room for the longest level: a comma, both member names, two numbers and 16 bytes for
    // closing. The closings in use take 14, so a longer one must enlarge the buffer, as nothing
    // below checks for an overrun.
    char buf[1 + kPrice.size() + kSize.size() + 2 * kMaxJsonNumber + 16];
    char* o = buf;
    // first belongs to the caller and lives across the bids and the asks, so the commas run on
    // from one side to the next. With no bids the first ask gets no comma; with one bid it does.
    if (!first) *o++ = ',';
    first = false;
    o = std::copy(kPrice.begin(), kPrice.end(), o);
    char* end = formatJsonNumber(o, l.price);
    // A level reaches out only when both its numbers could be written. A failure here leaves the
    // earlier levels in out and the array unclosed, so the caller must discard the text.
    if (!end) return unsupportedNumber(l.price);
    o = std::copy(kSize.begin(), kSize.end(), end);
    end = formatJsonNumber(o, l.size);
    if (!end) return unsupportedNumber(l.size);
    o = std::copy(closing.begin(), closing.end(), end);
    out.append(buf, static_cast<size_t>(o - buf));
  }
  return std::nullopt;
}

// Writes the object for both encodeEnvelope and encodePubFrame. It returns nothing: a failure is
// read afterwards from the writer's status(). The members written without a condition appear even
// when empty or zero; the rest are left out at their zero, false or empty value, so a reader
// cannot tell a seq of 0 from a missing one.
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
      // These values are JSON text already, kept that way by decodeEnvelope too, so they go out
      // unquoted. The values of explorer_meta are plain strings and are quoted.
      w.raw(v);
    }
    w.endObject();
  }
  // Presence is what counts here: a routing record with neither member set is still written, as
  // {}.
  if (e.routing) {
    w.key("routing");
    w.beginObject();
    if (!e.routing->shardKey.empty()) {
      w.key("shard_key");
      w.string(e.routing->shardKey);
    }
    // Unlike durable, this has three states: unset is left out, while an explicit false is written
    // as false.
    if (e.routing->replayable) {
      w.key("replayable");
      w.boolean(*e.routing->replayable);
    }
    w.endObject();
  }
  w.key("payload");
  // The payload is a complete JSON value held as text; writing it as a string would quote it a
  // second time.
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

// No single write is checked here. A failure shows only in the status returned at the end, so the
// caller has to look at it before using out, which may hold partial text.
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

// Gives the same JSON shape as the SnapshotPayload overload, but from two separate lists of levels
// and without a JsonWriter, so the punctuation is kept right by hand. All bids come before all
// asks. After an error out ends in the middle of the array.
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
  // A frame without an envelope still carries the body member, as null.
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

using json::Got;
namespace od = json::od;

// Folds a member name for the case-insensitive match: ASCII letters to lower case, and the
// few non-ASCII letters whose case forms are ASCII (long s, Kelvin sign, dotted and dotless i)
// to those letters. Any other non-ASCII character cannot match a record member: empty result.
std::string foldName(std::string_view name) {
  // An empty result works as "no match" because every name compared against is non-empty. One
  // foreign letter is enough for it: "Shard_Key" folds to "shard_key", but "idé" folds to nothing.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    // A non-ASCII letter takes several bytes, so the position moves on by the decoded length:
    // "seq" spelt with a long s is four bytes and folds to three. Invalid UTF-8 decodes to length
    // 0 and gives up, which also keeps the loop from standing still.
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
  // In the common case name_ is a view of the caller's text and nothing is allocated, so that text
  // must outlive this object. The first upper-case or non-ASCII byte has the whole name folded,
  // and name_ then views folded_ instead.
  explicit MemberName(std::string_view name) : name_(name) {
    for (char c : name) {
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
        folded_ = foldName(name);
        name_ = folded_;
        break;
      }
    }
  }
  // A copy's name_ would still point into the folded_ of the object it was copied from.
  MemberName(const MemberName&) = delete;
  MemberName& operator=(const MemberName&) = delete;
  bool operator==(std::string_view want) const { return name_ == want; }

 private:
  std::string folded_;
  std::string_view name_;
};

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::string:
      return "string";
    case od::json_type::null:
      return "null";
    default:
      return "number";
  }
}

// An error counts as "not null". The callers then go on to typeError, which finds out whether the
// value is malformed or only of another type.
bool isNull(od::value& v) {
  bool n = false;
  return v.is_null().get(n) == simdjson::SUCCESS && n;
}

// Byte spans of the member values of the JSON object at the start of text, in document order,
// so members can keep their text exactly as received. Only a well-formed text's spans are used.
class RawScanner {
 public:
  explicit RawScanner(std::string_view t) : t_(t) {}

  // Works once per scanner, since the position is not set back. For {"a": 1 ,"b":[2,"]"]} it
  // returns 1 and [2,"]"], without the blanks around them. An empty object, or text that does not
  // start with one, gives an empty list.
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
      // The scan runs before the parser has seen the whole text: a malformed one (refused once
      // parsed) may send the position past the end.
      const size_t start = std::min(i_, t_.size());
      skipValue();
      i_ = std::min(i_, t_.size());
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
  // A backslash skips the character after it too, so an escaped quote does not end the string.
  // Text cut off inside a string leaves the position past the end, which is why the callers
  // compare with the size before reading and clamp before cutting a span.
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
      // Braces and brackets share one counter and are not matched by kind; a mix such as [} is
      // left for the parser to refuse.
      int depth = 0;
      while (i_ < t_.size()) {
        char d = t_[i_];
        // Strings are passed over whole, because a bracket inside one must not change the depth.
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
      // A number, true, false or null ends at a comma, a closing bracket or a blank, none of which
      // belongs to its span.
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
             t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
        ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

// Reads one hub message member by member. Only the members the record names are converted;
// every other value is only checked for well-formedness. A wrong type sets error and decoding
// goes on; Got::malformed means the text is not JSON and ends everything.
class Decoder {
 public:
  // Passed on by decodeEnvelope only when the text as a whole is well formed; a malformed text
  // reports its own error instead.
  std::optional<Error> error;

  // Consumes v, whose type is not the wanted one.
  Got typeError(od::value v, std::string_view field, std::string_view want) {
    od::json_type type;
    // The value is consumed before looking at whether an error is already held: the walk over the
    // members needs it behind it, and broken text inside a later mismatch must still be noticed.
    if (v.type().get(type) || json::skip(v)) return Got::malformed;
    if (error) return Got::wrongType;  // the first mismatch is the one reported
    // A ts sent as a string gives "json: cannot unmarshal string into field ts of type int64".
    std::string t = "json: cannot unmarshal ";
    t.append(kindName(type)).append(" into field ").append(field).append(" of type ");
    t.append(want);
    error = Error{std::move(t)};
    return Got::wrongType;
  }

  // Null counts as the empty value, not as a mismatch, while a mismatch leaves dst as it was. A
  // repeated member overwrites the earlier one, so "id":"a" followed by "id":null ends empty. The
  // text is copied because the parser's view does not last beyond its buffer.
  Got str(od::value v, std::string& dst, std::string_view field) {
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS) {
      dst.assign(s);
      return Got::ok;
    }
    if (isNull(v)) {
      dst.clear();
      return Got::ok;
    }
    return typeError(v, field, "string");
  }

  // Only a whole number within the range of int64 is taken. 1.5 is reported as a number that does
  // not fit the field, and is not rounded.
  Got i64(od::value v, std::int64_t& dst, std::string_view field) {
    std::int64_t n;
    if (v.get_int64().get(n) == simdjson::SUCCESS) {
      dst = n;
      return Got::ok;
    }
    if (isNull(v)) {
      dst = 0;
      return Got::ok;
    }
    return typeError(v, field, "int64");
  }

  Got boolean(od::value v, bool& dst, std::string_view field) {
    bool b;
    if (v.get_bool().get(b) == simdjson::SUCCESS) {
      dst = b;
      return Got::ok;
    }
    if (isNull(v)) {
      dst = false;
      return Got::ok;
    }
    return typeError(v, field, "bool");
  }

  Got routing(od::value v, std::optional<RoutingMeta>& dst) {
    if (isNull(v)) return dst.reset(), Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "routing", "object");
    // Filled aside and moved into dst at the end, so a repeated routing member replaces the
    // earlier record whole instead of merging with it.
    RoutingMeta r;
    Got g = json::forEachMember(o, [&](std::string_view name, od::value m) {
      const MemberName k(name);
      if (k == "shard_key") return str(m, r.shardKey, "routing.shard_key");
      if (k == "replayable") {
        bool b = false;
        if (m.get_bool().get(b) == simdjson::SUCCESS) {
          r.replayable = b;
          return Got::ok;
        }
        if (isNull(m)) {
          // Matters only for a repeated member: true followed by null ends unset.
          r.replayable.reset();
          return Got::ok;
        }
        return typeError(m, "routing.replayable", "bool");
      }
      return skipped(m);
    });
    // A wrong type inside still stores the members that did convert; the mismatch itself is kept
    // in error.
    if (g != Got::malformed) dst = std::move(r);
    return g;
  }

  Got ack(od::value v, std::optional<AckMeta>& dst) {
    if (isNull(v)) return dst.reset(), Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "ack", "object");
    AckMeta a;
    Got g = json::forEachMember(o, [&](std::string_view name, od::value m) {
      const MemberName k(name);
      if (k == "for_id") return str(m, a.forId, "ack.for_id");
      if (k == "status") return str(m, a.status, "ack.status");
      if (k == "reason") return str(m, a.reason, "ack.reason");
      return skipped(m);
    });
    if (g != Got::malformed) dst = std::move(a);
    return g;
  }

  Got replayMeta(od::value v, std::optional<ReplayMeta>& dst) {
    if (isNull(v)) return dst.reset(), Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "replay_meta", "object");
    ReplayMeta r;
    Got g = json::forEachMember(o, [&](std::string_view name, od::value m) {
      const MemberName k(name);
      if (k == "replay_id") return str(m, r.replayId, "replay_meta.replay_id");
      if (k == "original_ts") return i64(m, r.originalTs, "replay_meta.original_ts");
      return skipped(m);
    });
    if (g != Got::malformed) dst = std::move(r);
    return g;
  }

  Got explorerMeta(od::value v, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (isNull(v)) return Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "explorer_meta", "object");
    // The names here are data, not record members, so they are stored as sent, without folding.
    return json::forEachMember(o, [&](std::string_view k, od::value m) {
      std::string s;
      Got g = str(m, s, "explorer_meta");
      // Stored even after a mismatch: {"a":1} leaves an empty string under a, along with the
      // error.
      dst[std::string(k)] = std::move(s);
      return g;
    });
  }

  // Values keep their text as received; raw is the member's own text.
  Got persistentMeta(od::value v, std::string_view raw, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (isNull(v)) return Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "persistent_meta", "object");
    // The scanner returns values without names, so text and member are paired by position alone.
    // raw must therefore be the text of this very member, and i must advance for each member,
    // repeated names included.
    std::vector<std::string_view> texts = RawScanner(raw).objectValues();
    size_t i = 0;
    return json::forEachMember(o, [&](std::string_view k, od::value m) {
      dst[std::string(k)] = std::string(i < texts.size() ? texts[i] : std::string_view{});
      ++i;
      return skipped(m);
    });
  }

  // A member the record does not name is no error, yet its value is still walked, so malformed
  // text within it is found.
  static Got skipped(od::value v) { return json::skip(v) ? Got::malformed : Got::ok; }
};

// A root that is not an object: well-formed or not, and of which kind.
Got checkOtherRoot(od::document& doc, od::json_type type) {
  // The parser works lazily and tells the type from the first character, so the value has to be
  // read through before it may be called well formed. Null and object roots are handled by the
  // caller and do not get here.
  switch (type) {
    case od::json_type::array: {
      od::array arr;
      if (doc.get_array().get(arr)) return Got::malformed;
      for (auto element : arr) {
        od::value el;
        if (std::move(element).get(el) || json::skip(el)) return Got::malformed;
      }
      break;
    }
    case od::json_type::string:
      if (doc.get_string().error()) return Got::malformed;
      break;
    case od::json_type::boolean:
      if (doc.get_bool().error()) return Got::malformed;
      break;
    case od::json_type::number: {
      std::string_view token;
      if (doc.raw_json_token().get(token) || !json::numberToken(token)) return Got::malformed;
      break;
    }
    default:
      return Got::malformed;
  }
  return json::finish(doc);
}

}  // namespace

DecodedEnvelope decodeEnvelope(std::string_view text) {
  DecodedEnvelope out;
  // Members converted before the fault was found are thrown away: a text that is not JSON yields
  // an empty envelope.
  auto notJson = [&](std::string_view why) {
    out.env = Envelope{};
    out.error = Error{"json: " + std::string(why)};
    return out;
  };
  // One reader per thread, reused from message to message, so whatever is kept from a message has
  // to be copied out of its buffers before the next call.
  thread_local json::Reader reader;
  od::document doc;
  std::string_view read;
  if (auto err = reader.open(text, 0, doc, &read)) return notJson(simdjson::error_message(err));
  od::json_type type;
  if (auto err = doc.type().get(type)) return notJson(simdjson::error_message(err));
  if (type == od::json_type::null) {  // null decodes to an empty record
    bool isNullRoot = false;
    if (doc.is_null().get(isNullRoot) || !isNullRoot || json::finish(doc) != Got::ok)
      return notJson("malformed JSON");
    return out;
  }
  if (type != od::json_type::object) {
    // [1,2] gives "json: cannot unmarshal array into an envelope", while a broken array such as
    // [1, is reported as malformed.
    if (checkOtherRoot(doc, type) != Got::ok) return notJson("malformed JSON");
    out.error = Error{std::string("json: cannot unmarshal ") + std::string(kindName(type)) +
                      " into an envelope"};
    return out;
  }
  od::object obj;
  if (doc.get_object().get(obj)) return notJson("malformed JSON");

  // Taken from the text the reader gives back in read. These spans are matched by index with the
  // members visited below, as both follow document order.
  std::vector<std::string_view> raw = RawScanner(read).objectValues();
  Decoder d;
  Envelope& e = out.env;
  size_t index = 0;
  Got g = json::forEachMember(obj, [&](std::string_view name, od::value v) {
    const MemberName k(name);
    const std::string_view rawText = index < raw.size() ? raw[index] : std::string_view{};
    // Advanced before the comparisons, since each of them returns; a member that left it out would
    // shift the raw text of every later one.
    ++index;
    if (k == "id") return d.str(v, e.id, "id");
    if (k == "type") return d.str(v, e.type, "type");
    if (k == "version") return d.str(v, e.version, "version");
    if (k == "ts") return d.i64(v, e.ts, "ts");
    if (k == "seq") return d.i64(v, e.seq, "seq");
    if (k == "source") return d.str(v, e.source, "source");
    if (k == "topic") return d.str(v, e.topic, "topic");
    if (k == "durable") return d.boolean(v, e.durable, "durable");
    if (k == "ttl") return d.i64(v, e.ttl, "ttl");
    if (k == "persistent_meta") return d.persistentMeta(v, rawText, e.persistentMeta);
    if (k == "routing") return d.routing(v, e.routing);
    if (k == "payload") {
      // A string payload keeps its quotes and escapes, so writeEnvelope can write it back
      // unchanged.
      e.payload.assign(rawText);  // any JSON value, null included, exactly as sent
      return Decoder::skipped(v);
    }
    if (k == "ack") return d.ack(v, e.ack);
    if (k == "explorer_meta") return d.explorerMeta(v, e.explorerMeta);
    if (k == "replayed") return d.boolean(v, e.replayed, "replayed");
    if (k == "replay_meta") return d.replayMeta(v, e.replayMeta);
    return Decoder::skipped(v);
  });
  if (g == Got::malformed || json::finish(doc) != Got::ok) return notJson("malformed JSON");
  // A type mismatch does not empty the envelope: the caller gets the first mismatch together with
  // the members that did convert.
  out.error = std::move(d.error);
  return out;
}

}  // namespace feed
