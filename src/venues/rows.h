// Member decoders shared by the venues' decoders (simdjson On-Demand; include only from decoder
// .cpp files). The rules are the venues' message rules: JSON null leaves a member empty, any
// other wrong type fails the record that names the member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.h"
#include "json/read.h"

namespace feed::venue_decode {

using json::Got;

// A list of lists of texts: [["65000.5","0.25"], ...] or [["buy","65000.5","0.25"], ...].
// The views point into the document's text or the parser's buffers: they die with the text, or
// at the next open. The whole value is consumed even after a wrong type, so the rest of the
// message is still checked.
Got rows(json::od::value v, std::vector<TextRow>& out);

}  // namespace feed::venue_decode
