// Member decoders shared by the venue connectors (simdjson DOM; include only from decoder .cpp
// files). The rules are the venues' message rules: JSON null leaves a member empty, any other
// wrong type fails the whole message.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "book.h"

namespace feed::venue_decode {

inline bool text(simdjson::dom::element el, std::string_view& out) {
  if (el.is_null()) return true;
  return el.get(out) == simdjson::SUCCESS;
}

inline bool integer(simdjson::dom::element el, std::int64_t& out) {
  if (el.is_null()) return true;
  return el.get(out) == simdjson::SUCCESS;
}

// A list of lists of texts: [["65000.5","0.25"], ...] or [["buy","65000.5","0.25"], ...].
// The views point into the parser's document.
inline bool rows(simdjson::dom::element el, std::vector<TextRow>& out) {
  out.clear();
  if (el.is_null()) return true;
  simdjson::dom::array list;
  if (el.get(list)) return false;
  for (simdjson::dom::element rowEl : list) {
    TextRow row;
    if (!rowEl.is_null()) {
      simdjson::dom::array cells;
      if (rowEl.get(cells)) return false;
      for (simdjson::dom::element cell : cells) {
        std::string_view t;
        if (!text(cell, t)) return false;
        if (row.count < row.cells.size()) row.cells[row.count] = t;
        ++row.count;
      }
    }
    out.push_back(row);
  }
  return true;
}

inline std::string decimalText(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace feed::venue_decode
