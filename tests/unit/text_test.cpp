// Quoting and list forms used in log lines and errors.
#include "util/text.h"

#include <gtest/gtest.h>

namespace feed {
namespace {

TEST(QuoteTest, EscapesLikeLogLinesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"BTC-USD", R"("BTC-USD")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, OutsideTextIsQuotedOnlyWhenItIsNotPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"cid-7 \"ok\"", "cid-7 \"ok\""},  // quotes alone keep it on one line
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\r\nb", R"("a\r\nb")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xae", R"("\u202e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableOrQuoted(c.in), c.want) << c.in;
}

TEST(ListTextTest, BracketsAndBlanks) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"BTC-USD"}), "[BTC-USD]");
  EXPECT_EQ(listText({"BTC-USD", "ETH-USD"}), "[BTC-USD ETH-USD]");
}

}  // namespace
}  // namespace feed
