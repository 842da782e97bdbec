// libFuzzer target: a message from the hub through the envelope decoder, then what the hub
// writer does with one (the quoted type of an unexpected first message). A message that decodes
// without error must survive our own encoder and decode again to the same record, since the
// decoded fields (raw payload and meta texts included) all go back out as valid JSON.
//   build-fuzz/hub_message_fuzz -timeout=5 CORPUS_DIR
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "publish/envelope_encode.h"
#include "publish/hub_message.h"
#include "util/text.h"

namespace feed {
namespace {

// An absent payload decodes empty and is written as null, which decodes as the text "null".
std::string_view payloadText(const Envelope& e) {
  return e.payload.empty() ? std::string_view("null") : std::string_view(e.payload);
}

bool sameRouting(const std::optional<RoutingMeta>& a, const std::optional<RoutingMeta>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->shardKey == b->shardKey && a->replayable == b->replayable);
}

bool sameAck(const std::optional<AckMeta>& a, const std::optional<AckMeta>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->forId == b->forId && a->status == b->status && a->reason == b->reason);
}

bool sameReplay(const std::optional<ReplayMeta>& a, const std::optional<ReplayMeta>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->replayId == b->replayId && a->originalTs == b->originalTs);
}

}  // namespace
}  // namespace feed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace feed;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodedEnvelope d = decodeEnvelope(text);
  (void)quote(d.env.type);  // "expected control.ack, got type=%q"
  if (d.error) return 0;

  const Envelope& e = d.env;
  std::string json;
  FUZZ_CHECK(encodeEnvelope(e, json).ok());
  DecodedEnvelope again = decodeEnvelope(json);
  FUZZ_CHECK(!again.error);
  const Envelope& a = again.env;
  FUZZ_CHECK(a.id == e.id && a.type == e.type && a.version == e.version);
  FUZZ_CHECK(a.ts == e.ts && a.seq == e.seq && a.ttl == e.ttl);
  FUZZ_CHECK(a.source == e.source && a.topic == e.topic);
  FUZZ_CHECK(a.durable == e.durable && a.replayed == e.replayed);
  FUZZ_CHECK(a.persistentMeta == e.persistentMeta && a.explorerMeta == e.explorerMeta);
  FUZZ_CHECK(payloadText(a) == payloadText(e));
  FUZZ_CHECK(sameRouting(a.routing, e.routing));
  FUZZ_CHECK(sameAck(a.ack, e.ack));
  FUZZ_CHECK(sameReplay(a.replayMeta, e.replayMeta));
  return 0;
}
