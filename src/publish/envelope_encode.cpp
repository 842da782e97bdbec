// Envelope JSON as sent: see envelope_encode.h.
#include "publish/envelope_encode.h"

#include <algorithm>

#include "json/write.h"

namespace feed {

namespace {

// The levels of a snapshot are most of the envelopes' bytes: each is put together in a local
// buffer and appended once. closing is the level's end: ,"side":"bid"} or ,"side":"ask"}.
std::optional<Error> appendLevels(std::string& out, std::span<const Level> levels,
                                  std::string_view closing, bool& first) {
  static constexpr std::string_view kPrice = R"({"price":)";
  static constexpr std::string_view kSize = R"(,"size":)";
  for (const Level& l : levels) {
    // The last 16 bytes are for closing, whose two values take 14 each; a longer closing needs a
    // larger figure here first. The leading 1 is the comma between levels.
    char buf[1 + kPrice.size() + kSize.size() + 2 * kMaxJsonNumber + 16];
    char* o = buf;
    // first is the caller's and carries over from bids to asks: after at least one bid the first
    // ask gets its comma, and with no bids it gets none.
    if (!first) *o++ = ',';
    first = false;
    o = std::copy(kPrice.begin(), kPrice.end(), o);
    char* end = formatJsonNumber(o, l.price);
    // formatJsonNumber gives null for a number it cannot write. Levels already appended stay in
    // out, so the caller must drop the text on an error.
    if (!end) return unsupportedNumber(l.price);
    o = std::copy(kSize.begin(), kSize.end(), end);
    end = formatJsonNumber(o, l.size);
    if (!end) return unsupportedNumber(l.size);
    o = std::copy(closing.begin(), closing.end(), end);
    out.append(buf, static_cast<size_t>(o - buf));
  }
  return std::nullopt;
}

// Writes e as one object into a writer that may already be inside another, as for a pub frame. It
// returns nothing: the callers read w.status() when they are done, which is where a failed write
// shows.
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
      // The value is already JSON text, so it goes in unquoted; string() would turn the object
      // {"a":1} into a quoted string. explorerMeta below holds plain strings and does use
      // string().
      w.raw(v);
    }
    w.endObject();
  }
  // Presence and content are separate tests: a routing set but empty is written as "routing":{},
  // and replayable set to false is written as false.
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

// Writes by hand what the SnapshotPayload encoder writes through JsonWriter, so a change of member
// names or order in one has to be made in the other. Two empty sides give "book":[].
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

// The envelope is written by the same writer as the frame around it, straight into out, without a
// string of its own.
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

}  // namespace feed
