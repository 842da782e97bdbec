// Member decoders shared by the venue connectors: see venue_decode.h.
#include "venue_decode.h"

namespace feed::venue_decode {
namespace {

bool isNull(json::od::value& v) {
  bool n = false;
  return v.is_null().get(n) == simdjson::SUCCESS && n;
}

// One row; a wrong type is reported after the row has been consumed.
Got row(json::od::value v, TextRow& out) {
  // A value of another type is left in place by get_array, to be told apart from null.
  json::od::array cells;
  if (v.get_array().get(cells)) {
    if (isNull(v)) return Got::ok;
    return json::skip(v) ? Got::malformed : Got::wrongType;
  }
  Got result = Got::ok;
  for (auto cell : cells) {
    json::od::value c;
    if (std::move(cell).get(c)) return Got::malformed;
    if (result != Got::ok) {
      if (json::skip(c)) return Got::malformed;
      continue;
    }
    std::string_view t;
    Got g = json::text(c, t);
    if (g == Got::malformed) return g;
    if (g == Got::wrongType) result = g;
    if (out.count < out.cells.size()) out.cells[out.count] = t;
    ++out.count;
  }
  return result;
}

}  // namespace

Got rows(json::od::value v, std::vector<TextRow>& out) {
  out.clear();
  json::od::array list;
  if (v.get_array().get(list)) {
    if (isNull(v)) return Got::ok;
    return json::skip(v) ? Got::malformed : Got::wrongType;
  }
  Got result = Got::ok;
  for (auto element : list) {
    json::od::value rowValue;
    if (std::move(element).get(rowValue)) return Got::malformed;
    if (result != Got::ok) {
      if (json::skip(rowValue)) return Got::malformed;
      continue;
    }
    TextRow r;
    Got g = row(rowValue, r);
    if (g == Got::malformed) return g;
    if (g == Got::wrongType) result = g;
    out.push_back(r);
  }
  return result;
}

}  // namespace feed::venue_decode
