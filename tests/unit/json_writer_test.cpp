// The JSON text rules: number forms, string escaping, member layout and the indented form.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "json/write.h"

namespace feed {
namespace {

// Starts from an empty string, so the result is exactly the text of one number. The expectation
// sits in here: a NaN or an infinity would fail the calling test, so callers pass finite values
// only.
std::string num(double d) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, d)) << d;
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// The cases sit on both sides of each switch of notation: 0.000001 stays plain while 1e-7 takes an
// exponent, and 999999999999999900000 stays plain while 1e21 does not. Negative zero loses its
// sign. 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself already rounds
// to the 9007199254740992 expected.
TEST(JsonNumberTest, EcmascriptShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.00000012, "1.2e-7"},
      {65000.5, "65000.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {0.00001234, "0.00001234"},
      {123456789, "123456789"},
      {100, "100"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {999999999999999900000.0, "999999999999999900000"},
      // Plain integers beyond 64 bits are still numbers; some parsers refuse them as integers
      // (simdjson does, which once failed the envelope fuzz target's check, not the writer).
      {-9356854072285766000.0, "-9356854072285766000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.23e-18, "1.23e-18"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.want;
}

// Whatever path writes a number, its significant digits are the shortest round-trip digits and
// the text reads back to the same value.
TEST(JsonNumberTest, ShortestDigitsAcrossMagnitudes) {
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // value. Scientific form puts them all before the 'e', so dropping the point is enough: 65000.5
  // becomes 6.50005e+04 and then 650005. No terminator is written, hence the bound r.ptr.
  auto shortestDigits = [](double d) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string digits;
    for (const char* p = buf; p < r.ptr && *p != 'e'; ++p)
      if (*p != '.') digits.push_back(*p);
    return digits;
  };
  // Reduces plain and exponent forms to the same significant digits: zeros that only place the
  // decimal point go from both ends, so 0.0012 and 1200 both give 12. The sign is skipped too.
  auto writtenDigits = [](const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
  };
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Short decimals like prices and sizes, near-integers, and arbitrary bit patterns.
    const auto m = static_cast<double>(rng() % 100000000000000000ull);
    // Divisors run from 10^0 to 10^22, so the quotients fall on both sides of 1e-6, where the
    // notation changes.
    values.push_back(m / std::pow(10.0, static_cast<double>(rng() % 23)));
    // Two-decimal values moved by 0, 1 or 2 billionths, such as 123.45 and 123.450000002: a writer
    // that rounds too early would merge them.
    values.push_back(static_cast<double>(rng() % 100000) / 100.0 +
                     1e-9 * static_cast<double>(rng() % 3));
    double bits;
    // Random bits can also spell a NaN or an infinity, which num() would report as a failure, so
    // only finite patterns are kept.
    const std::uint64_t raw = rng();
    std::memcpy(&bits, &raw, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
  }
  for (double d : values) {
    // Zero would compare unequal: writtenDigits strips it to nothing, while to_chars yields "0".
    if (d == 0) continue;
    const std::string text = num(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    EXPECT_EQ(writtenDigits(text), shortestDigits(d)) << text;
    // Checked separately because both digit helpers ignore the sign.
    EXPECT_EQ(text[0] == '-', d < 0) << text;
  }
}

// Venue decimals (m / 10^k, m below 10^15, up to 9 fractional digits) come out as the decimal
// itself, without trailing zeros: the text is built here from m and k alone.
TEST(JsonNumberTest, ShortDecimalsAreWrittenAsTheirDigits) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    // Odd rounds draw long numbers, even rounds short ones up to 10^7. Adding 1 keeps m from being
    // zero, whose negative would not be written with a minus sign.
    const std::uint64_t m = rng() % (i % 2 ? 1000000000000000ull : 10000000ull) + 1;
    const int k = static_cast<int>(rng() % 10);
    // Both operands are exact in a double, so the division yields the double nearest to the
    // decimal, and so few digits survive the way to a double and back.
    const double d = static_cast<double>(m) / std::pow(10.0, k);
    if (d < 1e-6) continue;  // exponent form
    std::string digits = std::to_string(m);
    // Pads so that at least one digit is left before the point: m = 5 with k = 3 becomes 0005,
    // split into 0 and 005, giving 0.005.
    if (static_cast<int>(digits.size()) <= k)
      digits.insert(0, static_cast<std::size_t>(k + 1) - digits.size(), '0');
    std::string want = digits.substr(0, digits.size() - static_cast<std::size_t>(k));
    std::string frac = digits.substr(digits.size() - static_cast<std::size_t>(k));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // With no fraction left the point goes too: m = 1200 with k = 2 gives 12.
    if (!frac.empty()) want += "." + frac;
    ASSERT_EQ(num(d), want) << m << "e-" << k;
    ASSERT_EQ(num(-d), "-" + want) << m << "e-" << k;
  }
}

TEST(JsonNumberTest, NonFiniteFailsTheWriter) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* error;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(appendJsonNumber(out, c.in));
    // A refused number leaves the output untouched, so the writer below still starts on an empty
    // string.
    EXPECT_EQ(out, "");

    JsonWriter w(out);
    w.beginArray();
    w.number(1);
    w.number(c.in);
    w.number(2);  // a later good number does not clear the error
    w.endArray();
    Status st = w.status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
  }
}

TEST(JsonStringTest, EscapesHtmlControlsSeparatorsAndBadUtf8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"BTC-USD", R"("BTC-USD")"},
      {"", R"("")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and slash stay as they are
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, PlacesCommasAndColons) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("a");
  // The minimum is built by subtraction because 9223372036854775808 without its sign does not fit
  // a signed 64-bit literal.
  w.integer(-9223372036854775807 - 1);
  w.key("b");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.boolean(true);
  w.null();
  w.endArray();
  w.key("c<");
  w.raw(R"({"x":1})");
  w.key("d");
  // Empty raw text comes out as null, so the key still has a value and the object stays valid
  // JSON.
  w.raw("");
  w.key("e");
  w.string("s");
  w.endObject();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(
      out,
      R"({"a":-9223372036854775808,"b":[{},[],true,null],"c\u003c":{"x":1},"d":null,"e":"s"})");
}

// Empty containers stay closed on one line, and the brackets, commas and colons inside the string
// "s" must not affect the layout.
TEST(IndentJsonTest, LaysOutOneMemberPerLine) {
  const std::string compact =
      R"({"a":1,"b":[],"c":{},"d":[{"x":"y"},2],"e":{"f":{"g":true}},"s":"[,:{}\"]"})";
  std::string out;
  ASSERT_TRUE(indentJson(compact, out));
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"x\": \"y\"\n"
            "    },\n"
            "    2\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": {\n"
            "      \"g\": true\n"
            "    }\n"
            "  },\n"
            "  \"s\": \"[,:{}\\\"]\"\n"
            "}");
}

TEST(IndentJsonTest, AcceptsSpacedInputAndScalars) {
  std::string out;
  ASSERT_TRUE(indentJson("{ \"a\" : [ ] ,\n \"b\":[ 1 ]}", out));
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
  out.clear();
  ASSERT_TRUE(indentJson("12.5", out));
  EXPECT_EQ(out, "12.5");
}

// In order: an unclosed object, a closer of the wrong kind, a closer with no opener, an
// unterminated string and a second top-level value. Only the return value is checked, not what is
// left in out.
TEST(IndentJsonTest, RejectsMalformedStructure) {
  for (const char* bad : {"{\"a\":1", "[1}", "}", "\"open", "1,2"}) {
    std::string out;
    EXPECT_FALSE(indentJson(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace feed
