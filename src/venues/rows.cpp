// Member decoders shared by the venue decoders: see rows.h.
//
// Every row and cell is used where simdjson hands it over (bound by reference, not copied out
// with get()), and every text is written straight into its row: a copy was read back through
// memory before its parts had been stored, a stall for every cell.
#include "venues/rows.h"

namespace feed::venue_decode {
namespace {

bool isNull(json::od::value& v) {
  bool n = false;
  return v.is_null().get(n) == simdjson::SUCCESS && n;
}

// One row; a wrong type is reported after the row has been consumed.
Got row(json::od::value& v, TextRow& out) {
  // A value of another type is left in place by get_array, to be told apart from null.
  auto array = v.get_array();
  if (array.error()) {
    if (isNull(v)) return Got::ok;
    return json::skip(v) ? Got::malformed : Got::wrongType;
  }
  Got result = Got::ok;
  for (auto cell : std::move(array).value_unsafe()) {
    if (cell.error()) return Got::malformed;
    json::od::value&& c = std::move(cell).value_unsafe();
    if (result != Got::ok) {
      if (json::skip(c)) return Got::malformed;
      continue;
    }
    std::string_view beyond;  // the texts after the third are not kept
    Got g = json::text(c, out.count < out.cells.size() ? out.cells[out.count] : beyond);
    if (g == Got::malformed) return g;
    if (g == Got::wrongType) result = g;
    ++out.count;
  }
  return result;
}

}  // namespace

Got rows(json::od::value v, std::vector<TextRow>& out) {
  out.clear();
  auto array = v.get_array();
  if (array.error()) {
    if (isNull(v)) return Got::ok;
    return json::skip(v) ? Got::malformed : Got::wrongType;
  }
  Got result = Got::ok;
  for (auto element : std::move(array).value_unsafe()) {
    if (element.error()) return Got::malformed;
    json::od::value&& rowValue = std::move(element).value_unsafe();
    if (result != Got::ok) {
      if (json::skip(rowValue)) return Got::malformed;
      continue;
    }
    Got g = row(rowValue, out.emplace_back());
    if (g == Got::malformed) {
      out.pop_back();
      return g;
    }
    if (g == Got::wrongType) result = g;
  }
  return result;
}

}  // namespace feed::venue_decode
