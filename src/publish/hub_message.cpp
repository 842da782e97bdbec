// Hub messages: see hub_message.h.
#include "publish/hub_message.h"

#include <map>
#include <string>

#include "json/read.h"
#include "util/text.h"

namespace feed {

namespace {

using json::Got;
namespace od = json::od;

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
    // Bytes that do not decode give the empty name, which equals no record member, so the member
    // is skipped as unknown.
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
  // Scans for a character that folding could change. Without one, name_ keeps viewing the caller's
  // text, which must then outlive this object, and nothing is allocated; with one, as in
  // Shard_Key, it views folded_, here shard_key.
  explicit MemberName(std::string_view name) : name_(name) {
    for (char c : name) {
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
        folded_ = foldName(name);
        name_ = folded_;
        break;
      }
    }
  }
  // A copy's name_ would still point into the folded_ of the object it came from.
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

bool isNull(od::value& v) {
  // A read that fails counts as not null, which sends the value on to the type checks, where
  // malformed text is told apart from a wrong type.
  bool n = false;
  return v.is_null().get(n) == simdjson::SUCCESS && n;
}

// Reads one hub message member by member. Only the members the record names are converted;
// every other value is only checked for well-formedness. A wrong type sets error and decoding
// goes on; Got::malformed means the text is not JSON and ends everything.
class Decoder {
 public:
  std::optional<Error> error;

  // Consumes v, whose type is not the wanted one.
  Got typeError(od::value v, std::string_view field, std::string_view want) {
    od::json_type type;
    // The value is walked through before the earlier error is looked at, since a later mismatch
    // may still hide malformed JSON, and that outranks the reported type error.
    if (v.type().get(type) || json::skip(v)) return Got::malformed;
    if (error) return Got::wrongType;  // the first mismatch is the one reported
    std::string t = "json: cannot unmarshal ";
    t.append(kindName(type)).append(" into field ").append(field).append(" of type ");
    t.append(want);
    error = Error{std::move(t)};
    return Got::wrongType;
  }

  // Tries the wanted type first, then null, then reports a mismatch; i64 and boolean work the same
  // way. Null sets the empty value, so it also undoes an earlier member of the same name, while a
  // mismatch leaves dst as it was.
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

  Got i64(od::value v, std::int64_t& dst, std::string_view field) {
    std::int64_t n;
    // A number that is not a whole 64-bit value fails as well: 1.5 for ts is reported as a number
    // that does not fit int64.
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

  // Fills a local record and moves it into dst at the end, so a repeated routing member replaces
  // the earlier one whole. A wrong type inside still stores what was read; a value that is no
  // object leaves dst alone. ack and replayMeta follow the same pattern.
  Got routing(od::value v, std::optional<RoutingMeta>& dst) {
    if (isNull(v)) return dst.reset(), Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "routing", "object");
    RoutingMeta r;
    Got g = json::forEachMember(o, [&](std::string_view name, od::value m) {
      const MemberName k(name);
      if (k == "shard_key") return str(m, r.shardKey, "routing.shard_key");
      if (k == "replayable") {
        // Not read through boolean(), because null has to leave the optional empty and not set it
        // to false.
        bool b = false;
        if (m.get_bool().get(b) == simdjson::SUCCESS) {
          r.replayable = b;
          return Got::ok;
        }
        if (isNull(m)) {
          r.replayable.reset();
          return Got::ok;
        }
        return typeError(m, "routing.replayable", "bool");
      }
      return skipped(m);
    });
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

  // Clears dst first, so a repeated member does not merge with the earlier one. Keys are taken as
  // they stand, without folding. A value of the wrong type leaves its key with an empty string,
  // and the error names explorer_meta without the key.
  Got explorerMeta(od::value v, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (isNull(v)) return Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "explorer_meta", "object");
    return json::forEachMember(o, [&](std::string_view k, od::value m) {
      std::string s;
      Got g = str(m, s, "explorer_meta");
      dst[std::string(k)] = std::move(s);
      return g;
    });
  }

  // Values keep their text as received.
  Got persistentMeta(od::value v, std::map<std::string, std::string>& dst) {
    dst.clear();
    if (isNull(v)) return Got::ok;
    od::object o;
    if (v.get_object().get(o)) return typeError(v, "persistent_meta", "object");
    // Null values are kept as the text null, unlike in explorer_meta, where they become empty
    // strings.
    return json::forEachMember(
        o, [&](std::string_view k, od::value m) { return raw(m, dst[std::string(k)]); });
  }

  // Any JSON value, null included, as its text exactly as received.
  static Got raw(od::value v, std::string& dst) {
    std::string_view text;
    if (json::rawValue(v, text)) return Got::malformed;
    dst.assign(text);
    return Got::ok;
  }

  static Got skipped(od::value v) { return json::skip(v) ? Got::malformed : Got::ok; }
};

// A root that is not an object: well-formed or not, and of which kind.
Got checkOtherRoot(od::document& doc, od::json_type type) {
  switch (type) {
    case od::json_type::array: {
      od::array arr;
      if (doc.get_array().get(arr)) return Got::malformed;
      // Each element has to be skipped explicitly: simdjson's on-demand parser checks a value's
      // grammar only when it is read.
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
      // Null does not come here: decodeEnvelope handles it before.
      return Got::malformed;
  }
  return json::finish(doc);
}

}  // namespace

DecodedEnvelope decodeEnvelope(std::string_view text) {
  DecodedEnvelope out;
  // Members read before the fault was met are already in out.env, so it is reset: text that is not
  // JSON yields an empty envelope with an error. A type mismatch, by contrast, keeps the members
  // that did fit.
  auto notJson = [&](std::string_view why) {
    out.env = Envelope{};
    out.error = Error{"json: " + std::string(why)};
    return out;
  };
  // One reader per thread is used again for each message. Members are copied into the envelope's
  // own strings, so the result does not depend on the next message.
  thread_local json::Reader reader;
  od::document doc;
  if (auto err = reader.open(text, 0, doc)) return notJson(simdjson::error_message(err));
  od::json_type type;
  if (auto err = doc.type().get(type)) return notJson(simdjson::error_message(err));
  if (type == od::json_type::null) {  // null decodes to an empty record
    bool isNullRoot = false;
    if (doc.is_null().get(isNullRoot) || !isNullRoot || json::finish(doc) != Got::ok)
      return notJson("malformed JSON");
    return out;
  }
  if (type != od::json_type::object) {
    if (checkOtherRoot(doc, type) != Got::ok) return notJson("malformed JSON");
    // The root's kind is reported only once the whole text has passed as JSON, so [1 is not JSON,
    // while [1] is reported as an array.
    out.error = Error{std::string("json: cannot unmarshal ") + std::string(kindName(type)) +
                      " into an envelope"};
    return out;
  }
  od::object obj;
  if (doc.get_object().get(obj)) return notJson("malformed JSON");

  Decoder d;
  Envelope& e = out.env;
  // Maps each wire name to its field. A name that comes twice is read twice and the later good
  // value stands; unknown names are skipped but still have to be well-formed.
  Got g = json::forEachMember(obj, [&](std::string_view name, od::value v) {
    const MemberName k(name);
    if (k == "id") return d.str(v, e.id, "id");
    if (k == "type") return d.str(v, e.type, "type");
    if (k == "version") return d.str(v, e.version, "version");
    if (k == "ts") return d.i64(v, e.ts, "ts");
    if (k == "seq") return d.i64(v, e.seq, "seq");
    if (k == "source") return d.str(v, e.source, "source");
    if (k == "topic") return d.str(v, e.topic, "topic");
    if (k == "durable") return d.boolean(v, e.durable, "durable");
    if (k == "ttl") return d.i64(v, e.ttl, "ttl");
    if (k == "persistent_meta") return d.persistentMeta(v, e.persistentMeta);
    if (k == "routing") return d.routing(v, e.routing);
    if (k == "payload") return Decoder::raw(v, e.payload);
    if (k == "ack") return d.ack(v, e.ack);
    if (k == "explorer_meta") return d.explorerMeta(v, e.explorerMeta);
    if (k == "replayed") return d.boolean(v, e.replayed, "replayed");
    if (k == "replay_meta") return d.replayMeta(v, e.replayMeta);
    return Decoder::skipped(v);
  });
  // finish has the last word on the text: until it agrees, nothing read so far counts, and a type
  // error found on the way gives place to the malformed one.
  if (g == Got::malformed || json::finish(doc) != Got::ok) return notJson("malformed JSON");
  out.error = std::move(d.error);
  return out;
}

}  // namespace feed
