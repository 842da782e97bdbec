// Strict decimal text to double: the grammar is checked here. The venues' short texts are
// converted exactly by one multiplication or division; everything else is rounded by
// from_chars.
#include "util/decimal.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace feed {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of a decimal text, either side of the point, from its first non-zero one.
struct Significand {
  static constexpr std::int64_t kMaxDigits = 19;  // 10^19 - 1 still fits in 64 bits

  std::uint64_t value = 0;     // the digits as an integer while there are at most kMaxDigits
  std::int64_t digits = 0;     // from the first non-zero one
  std::int64_t leadZeros = 0;  // the zeros before it
};

// Adds the run of digits at p to s; returns where the run ends.
const char* readDigits(const char* p, const char* end, Significand& s) {
  if (s.digits == 0) {
    const char* const zeros = p;
    while (p != end && *p == '0') ++p;
    s.leadZeros += p - zeros;
  }
  const char* const first = p;
  std::uint64_t v = s.value;  // wraps past kMaxDigits digits, which are then not used
  for (; p != end && isDigit(*p); ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  s.value = v;
  s.digits += p - first;
  return p;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::int64_t kMaxExactPower = 22;
constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;

// Clinger's fast path: when the significand and the power of ten are both exact doubles, one
// IEEE multiplication or division rounds their product correctly, which is the answer
// from_chars gives. False when the text is outside that range.
bool exactValue(const Significand& s, std::int64_t power, double& out) {
  if (s.digits > Significand::kMaxDigits || s.value > kMaxExactInteger) return false;
  if (power < -kMaxExactPower || power > kMaxExactPower) return false;
  const double v = static_cast<double>(s.value);
  out = power >= 0 ? v * kExactPowers[power] : v / kExactPowers[-power];
  return true;
}

}  // namespace

bool parseDecimal(std::string_view text, double& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const body = p;

  Significand sig;
  const char* const intStart = p;
  p = readDigits(p, end, sig);
  const std::int64_t intDigits = p - intStart;
  std::int64_t fracDigits = 0;
  if (p != end && *p == '.') {
    const char* const fracStart = ++p;
    p = readDigits(p, end, sig);
    fracDigits = p - fracStart;
  }
  if (intDigits + fracDigits == 0) return false;
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (p != end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
    if (p == end || !isDigit(*p)) return false;
    for (; p != end && isDigit(*p); ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');  // saturates
    }
    if (expNegative) exponent = -exponent;
  }
  if (p != end) return false;

  double value = 0;
  if (exactValue(sig, exponent - fracDigits, value)) {
    out = negative ? -value : value;
    return true;
  }

  // from_chars takes no '+', so start after the sign and apply it afterwards.
  auto [ptr, ec] = std::from_chars(body, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The decimal power of the first non-zero digit tells overflow (fails) from underflow
    // (zero).
    const std::int64_t firstPower = intDigits - 1 - sig.leadZeros;
    if (sig.digits > 0 && firstPower + exponent > 0) return false;
    value = 0;
  } else if (ec != std::errc{} || ptr != end) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace feed
