// Messages from the hub decoded into envelopes: the acknowledgement after each dial and the
// errors it reports later. A handful per connection, never on the publishing path.
#pragma once

#include <optional>
#include <string_view>

#include "publish/envelope.h"
#include "util/result.h"

namespace feed {

// A hub message decoded into an envelope. Member names match exactly or else without regard
// to case; unknown members are ignored; null leaves a member empty; a repeated member takes its
// last value. A member of the wrong JSON type sets error but the other members are still
// decoded, so env.type names what the hub meant even then. Text that is not JSON leaves env
// empty. env.payload holds the "payload" member's text exactly as received.
struct DecodedEnvelope {
  Envelope env;
  std::optional<Error> error;
};
DecodedEnvelope decodeEnvelope(std::string_view json);

}  // namespace feed
