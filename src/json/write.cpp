// JSON output: see write.h.
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/text.h"

namespace feed {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied straight into a JSON string: quotes, backslash, controls, the
// HTML-sensitive <, > and &, and every non-ASCII byte (checked for UTF-8 validity and for the
// line and paragraph separators).
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct CareTable {
  bool v[256];
  constexpr CareTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = needsCare(static_cast<unsigned char>(i));
  }
};
constexpr CareTable kCare;

void appendU00(std::string& out, unsigned char c) {
  char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
  out.append(e, sizeof e);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kCare.v[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      char32_t cp;
      int n = decodeUtf8(s, i, cp);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += static_cast<size_t>(n);
      } else {
        out.append(s.data() + i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
    } else {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          appendU00(out, c);  // other controls and <, >, &
      }
      ++i;
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

namespace {

// Prices and sizes are mostly short decimals. When d equals m / 10^k for a small integer m
// and the fewest fractional digits k, those digits are the shortest that read back to d: with
// m below 10^15, a step of 10^-k is several times d's rounding interval, so no shorter or
// closer decimal exists. This writes them without the general shortest-digits search.
// Returns nullptr when d is not such a decimal (or needs exponent notation).
//
// d is scaled once, by the most fractional digits (at most 9) that keep it below 10^15, where
// every integer is exact and d's own rounding moves the product by less than 0.25: if any
// m / 10^k reads back as d, the rounded product is m with zeros appended, and dropping
// trailing zeros finds the fewest digits.
char* formatShortDecimal(char* o, double d) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const double a = std::fabs(d);
  if (!(a >= 1e-6 && a < 1e15)) return nullptr;
  int k = 9;
  while (k > 0 && a * kPow10[k] >= 1e15) --k;
  const double scaled = a * kPow10[k];
  // Truncating after adding a half is a rounding that needs no libm call on baseline x86-64.
  auto mi = static_cast<std::uint64_t>(scaled + 0.5);
  if (std::fabs(scaled - static_cast<double>(mi)) > 0.25) return nullptr;
  // Trailing zeros dropped in steps of 8, 4, 2 and 1 (k < 16): a few multiplications instead
  // of one division per zero.
  for (int step : {8, 4, 2, 1}) {
    const auto unit = static_cast<std::uint64_t>(kPow10[step]);
    if (k >= step && mi % unit == 0) {
      mi /= unit;
      k -= step;
    }
  }
  // Division by an exact power of ten is correctly rounded, so equality means the decimal
  // mi e-k reads back as d.
  if (static_cast<double>(mi) / kPow10[k] != a) return nullptr;
  char digits[24];
  const auto n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, mi).ptr - digits);
  if (d < 0) *o++ = '-';
  if (n > k) {
    std::memcpy(o, digits, static_cast<size_t>(n - k));
    o += n - k;
    if (k > 0) {
      *o++ = '.';
      std::memcpy(o, digits + n - k, static_cast<size_t>(k));
      o += k;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<size_t>(k - n));
    o += k - n;
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
  }
  return o;
}

}  // namespace

char* formatJsonNumber(char* o, double d) {
  if (!std::isfinite(d)) return nullptr;
  if (d == 0) {  // 0 and -0 alike
    *o++ = '0';
    return o;
  }
  if (char* end = formatShortDecimal(o, d)) return end;
  // Shortest round-trip digits in the form [-]D[.DDDD]e(+|-)XX, then the ECMAScript layout.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  bool negExp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (negExp) exp = -exp;
  const int n = exp + 1;  // position of the decimal point relative to the digits

  if (k <= n && n <= 21) {  // integer: digits then zeros
    std::memcpy(o, digits, static_cast<size_t>(k));
    o += k;
    std::memset(o, '0', static_cast<size_t>(n - k));
    o += n - k;
  } else if (0 < n && n <= 21) {  // point inside the digits
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, static_cast<size_t>(k - n));
    o += k - n;
  } else if (-6 < n && n <= 0) {  // small fraction: 0.000ddd
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<size_t>(-n));
    o += -n;
    std::memcpy(o, digits, static_cast<size_t>(k));
    o += k;
  } else {  // exponent form, exponent not padded
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(k - 1));
      o += k - 1;
    }
    *o++ = 'e';
    int e = n - 1;
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, e < 0 ? -e : e).ptr;
  }
  return o;
}

bool appendJsonNumber(std::string& out, double d) {
  char text[kMaxJsonNumber];
  char* end = formatJsonNumber(text, d);
  if (!end) return false;
  out.append(text, static_cast<size_t>(end - text));
  return true;
}

Error unsupportedNumber(double d) {
  return Error{std::isnan(d) ? "json: unsupported value: NaN"
               : d > 0       ? "json: unsupported value: +Inf"
                             : "json: unsupported value: -Inf"};
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if (hasItems_ & bit) out_.push_back(',');
  hasItems_ |= bit;
}

void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  if (depth_ == kMaxDepth) {
    if (!error_) error_ = Error{"json: nesting too deep"};
    return;
  }
  ++depth_;
  hasItems_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::close(char c) {
  if (depth_ > 0) --depth_;
  out_.push_back(c);
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
}

void JsonWriter::number(double d) {
  separate();
  if (appendJsonNumber(out_, d)) return;
  out_.push_back('0');  // keeps the text well-formed; the writer has failed anyway
  if (!error_) error_ = unsupportedNumber(d);
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void JsonWriter::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

void JsonWriter::raw(std::string_view json) {
  separate();
  if (json.empty()) {
    out_.append("null");
  } else {
    out_.append(json);
  }
}

Status JsonWriter::status() const {
  if (error_) return *error_;
  return {};
}

namespace {

void newline(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status indentJson(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() * 2);
  std::string open;  // the closers expected, innermost last
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        if (j >= in.size()) return Error{"json: unterminated string"};
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        const char closer = c == '{' ? '}' : ']';
        size_t j = i + 1;
        while (j < in.size() && isSpace(in[j])) ++j;
        out.push_back(c);
        if (j < in.size() && in[j] == closer) {  // empty: stays [] or {}
          out.push_back(closer);
          i = j;
          break;
        }
        open.push_back(closer);
        newline(out, open.size());
        break;
      }
      case '}':
      case ']':
        if (open.empty() || open.back() != c) return Error{"json: unbalanced brackets"};
        open.pop_back();
        newline(out, open.size());
        out.push_back(c);
        break;
      case ',':
        if (open.empty()) return Error{"json: comma outside a value"};
        out.push_back(',');
        newline(out, open.size());
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  if (!open.empty()) return Error{"json: unbalanced brackets"};
  return {};
}

}  // namespace feed
