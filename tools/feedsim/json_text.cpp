// Text forms shared by the venue simulators.
#include "json_text.h"

#include <fmt/format.h>

#include <ctime>

namespace feedsim {

// Builds JSON strings, decimals and time stamps as plain text, without shared state. Quoting
// escapes quotes, backslashes and control characters and passes other bytes through unchanged, so
// UTF-8 survives; the unsigned cast keeps bytes above 0x7f from looking like control characters.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string fixedText(std::int64_t value, int decimals) {
  bool neg = value < 0;
  // Negating as unsigned also works for the smallest 64-bit value, which has no positive
  // counterpart.
  std::uint64_t v = neg ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(v);
  if (decimals > 0) {
    // Leaves at least one digit before the point: for -5 with 2 decimals, "5" becomes "005", then
    // "0.05", and the result is "-0.05".
    if (digits.size() <= static_cast<std::size_t>(decimals))
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  }
  return neg ? "-" + digits : digits;
}

std::string rfc3339Nanos(std::int64_t nanos) {
  std::int64_t secs = nanos / 1'000'000'000;
  std::int64_t frac = nanos % 1'000'000'000;
  // Division truncates toward zero, so -1 gives 0 seconds and -1 ns; this turns it into -1 second
  // and 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::uint64_t stableHash(std::string_view s) {
  std::uint64_t h = 5381;
  // Overflow simply wraps, and the cast makes the result independent of whether char is signed.
  for (char c : s) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

}  // namespace feedsim
