// The trade checks every venue applies before the aggregator sees a trade.
#include "venues/symbols.h"

#include <charconv>

#include "util/decimal.h"

namespace feed {
namespace {

std::string decimalText(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

void reportTrade(Sink& sink, std::string_view venue, const std::string& symbol,
                 const TradeFields& f) {
  auto price = parseDecimal(f.price);
  auto size = parseDecimal(f.size);
  if (!price || !size || *price <= 0 || *size <= 0) return;
  Trade t;
  t.venue = venue;
  t.symbol = symbol;
  t.price = *price;
  t.size = *size;
  t.id = decimalText(f.id);
  t.side = f.takerSide;
  t.ts = f.ts;
  sink.trade(t);
}

}  // namespace feed
