// The one parser for numbers that venues send as decimal text.
#pragma once

#include <optional>
#include <string_view>

namespace feed {

// Parses [+-]digits[.digits][(e|E)[+-]digits] into the nearest double; "5." and ".5" are taken
// too. Anything else fails: blanks, trailing text, infinities, NaN, hexadecimal forms, and values
// beyond the double range (a NaN price would break a book's ordering, an infinite size its
// sums). Values too small for a double become zero of the same sign.
//
// The value goes to out; false where the text fails (out is then unspecified).
bool parseDecimal(std::string_view text, double& out);

// The same as an optional. It is built here, inline, where it stays in registers: returned from
// another unit it would go through memory, and reading it back cost more than the conversion.
inline std::optional<double> parseDecimal(std::string_view text) {
  double v;
  if (!parseDecimal(text, v)) return std::nullopt;
  return v;
}

}  // namespace feed
