// Strict decimal text to double: the grammar is checked here, the rounding left to from_chars.
#include "util/decimal.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace feed {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parseDecimal(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const body = p;

  // Decimal power of the first non-zero digit, tracked so that an out-of-range result can be
  // told apart as overflow (fails) or underflow (zero).
  std::int64_t firstPower = 0;
  bool sawNonZero = false;
  std::int64_t intDigits = 0;
  const char* intStart = p;
  while (p != end && isDigit(*p)) ++p;
  intDigits = p - intStart;
  for (const char* q = intStart; q != p; ++q) {
    if (*q != '0') {
      firstPower = intDigits - 1 - (q - intStart);
      sawNonZero = true;
      break;
    }
  }
  std::int64_t fracDigits = 0;
  if (p != end && *p == '.') {
    ++p;
    const char* fracStart = p;
    while (p != end && isDigit(*p)) ++p;
    fracDigits = p - fracStart;
    for (const char* q = fracStart; !sawNonZero && q != p; ++q) {
      if (*q != '0') {
        firstPower = -1 - (q - fracStart);
        sawNonZero = true;
      }
    }
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (p != end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
    if (p == end || !isDigit(*p)) return std::nullopt;
    for (; p != end && isDigit(*p); ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');  // saturates
    }
    if (expNegative) exponent = -exponent;
  }
  if (p != end) return std::nullopt;

  // from_chars takes no '+', so start after the sign and apply it afterwards.
  double value = 0;
  auto [ptr, ec] = std::from_chars(body, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (sawNonZero && firstPower + exponent > 0) return std::nullopt;
    value = 0;
  } else if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace feed
