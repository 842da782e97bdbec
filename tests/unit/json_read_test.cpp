// The On-Demand reading helpers: well-formedness of values nobody converts, number tokens,
// UTF-8 repair and where the first value of a text ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/read.h"

namespace feed::json {
namespace {

// Whether an object's every member passes skip and nothing follows the object.
bool wellFormedObject(Reader& reader, std::string text) {
  od::document doc;
  if (reader.open(text, doc)) return false;
  od::object obj;
  if (rootObject(doc, obj) != Got::ok) return false;
  Got g = forEachMember(
      obj, [](std::string_view, od::value v) { return skip(v) ? Got::malformed : Got::ok; });
  return g == Got::ok && finish(doc) == Got::ok;
}

TEST(JsonReadTest, SkipAcceptsExactlyWellFormedJson) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"a":1,"b":-0.5e+3,"c":[true,false,null,{"d":[]}],"e":"x\"y\\u00e9"})", true},
      {R"({"big":123456789012345678901234567890,"huge":1e400,"tiny":-1e400})", true},
      {R"({"a":18446744073709551616,"b":[1e999,{"c":-99999999999999999999999}]})", true},
      {" {\"a\" : [ 1 , 2 ] } \n", true},
      {R"({"a":1,})", false},
      {R"({"a":1)", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {R"({"a":+1})", false},
      {R"({"a":0x10})", false},
      {R"({"a":NaN})", false},
      {R"({"a":Infinity})", false},
      {R"({"a":"\q"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":nul})", false},
      {R"({"a":truex})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1 2]})", false},
      {R"({"a":[1}})", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1}})", false},
      {R"({,})", false},
      {R"({"a":{"b":[1,{"c":tru}]}})", false},
      // A string value followed by a colon: simdjson steps over an unread string there as if it
      // were a key; with one closer too many, such text once passed as an object "a" holding
      // every later member.
      {R"({"a":"b":"c"})", false},
      {R"({"a":{"b":"c":"d"},"e":1}})", false},
      {R"({"a":{"b":"c":"d","e":1},"f":2}})", false},
      {"{\"a\":\"tab\there\"}", false},  // a raw control character inside a string
      {R"([1,2])", false},               // not an object
      {"", false},
  };
  Reader reader;
  for (const auto& c : cases) EXPECT_EQ(wellFormedObject(reader, c.text), c.ok) << c.text;
}

TEST(JsonReadTest, InvalidUtf8IsReadAsReplacementCharacters) {
  Reader reader;
  std::string text = "{\"a\":\"caf\xC3 \xFF\",\"b\":\"ok\"}";
  od::document doc;
  ASSERT_FALSE(reader.open(text, doc));
  od::object obj;
  ASSERT_EQ(rootObject(doc, obj), Got::ok);
  std::string a, b;
  Got g = forEachMember(obj, [&](std::string_view key, od::value v) {
    std::string_view s;
    Got r = json::text(v, s);
    (key == "a" ? a : b) = s;
    return r;
  });
  EXPECT_EQ(g, Got::ok);
  EXPECT_EQ(a, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_EQ(b, "ok");
  // Outside a string the repaired text is still not JSON.
  std::string bare = "{\"a\":\xFF}";
  EXPECT_FALSE(wellFormedObject(reader, bare));
}

// {"a":"xxx...","n":7} of about the given size, with an invalid UTF-8 byte in the string when
// asked.
std::string sizedMessage(std::size_t bytes, bool invalidUtf8 = false) {
  std::string t = R"({"a":")";
  t.append(bytes, 'x');
  if (invalidUtf8) t[t.size() / 2] = '\xFF';
  t += R"(","n":7})";
  return t;
}

// Opens text the way the mode names, reads its members back and returns the reader's capacity
// afterwards; fails the test when the document does not read as written.
enum class Open { padded, unpadded, invalidUtf8 };
std::size_t openAndRead(Reader& reader, std::size_t bytes, Open mode) {
  std::string text = sizedMessage(bytes, mode == Open::invalidUtf8);
  od::document doc;
  simdjson::error_code err = mode == Open::unpadded
                                 ? reader.open(std::string_view(text), text.size(), doc)
                                 : reader.open(text, doc);
  EXPECT_FALSE(err) << bytes;
  od::object obj;
  EXPECT_EQ(rootObject(doc, obj), Got::ok) << bytes;
  std::size_t length = 0;
  std::int64_t n = 0;
  Got g = forEachMember(obj, [&](std::string_view key, od::value v) {
    std::string_view s;
    if (key == "n") return integer(v, n);
    Got r = json::text(v, s);
    length = s.size();
    return r;
  });
  EXPECT_EQ(g, Got::ok) << bytes;
  EXPECT_EQ(finish(doc), Got::ok) << bytes;
  // U+FFFD takes three bytes where the invalid one took one.
  EXPECT_EQ(length, bytes + (mode == Open::invalidUtf8 ? 2 : 0)) << bytes;
  EXPECT_EQ(n, 7) << bytes;
  return reader.capacity();
}

// One message of many megabytes must not pin its memory for the rest of the connection: the
// parser and the buffer for copies are sized afresh for the next, smaller message, whichever of
// them grew.
TEST(JsonReadTest, BuffersGrownForAnOutsizedMessageAreNotKept) {
  constexpr std::size_t kBig = 8u << 20;
  for (Open mode : {Open::padded, Open::unpadded, Open::invalidUtf8}) {
    Reader reader;
    EXPECT_GE(openAndRead(reader, kBig, mode), kBig) << static_cast<int>(mode);
    EXPECT_LE(openAndRead(reader, 100, mode), Reader::kKeptCapacity) << static_cast<int>(mode);
    // A small message that needs no copy lets an outsized copy buffer go as well.
    Reader other;
    (void)openAndRead(other, kBig, mode);
    EXPECT_LE(openAndRead(other, 100, Open::padded), Reader::kKeptCapacity)
        << static_cast<int>(mode);
  }
}

// Buffers within the kept size stay whatever follows, and so do larger ones while the messages
// need at least half of them: messages of similar size do not size them again each time.
TEST(JsonReadTest, BuffersOfUsualSizeAreKept) {
  struct Step {
    std::size_t bytes;
    std::size_t atLeast, atMost;  // the capacity after it
  } steps[] = {
      {900u << 10, 900u << 10, Reader::kKeptCapacity},
      {100, 900u << 10, Reader::kKeptCapacity},  // within the kept size: stays
      {8u << 20, 8u << 20, SIZE_MAX},
      {5u << 20, 8u << 20, SIZE_MAX},   // needs more than half: stays
      {3u << 20, 3u << 20, 4u << 20},   // needs less: sized for it
      {100, 0, Reader::kKeptCapacity},  // and down to the kept size
  };
  Reader reader;
  for (const auto& s : steps) {
    std::size_t cap = openAndRead(reader, s.bytes, Open::padded);
    EXPECT_GE(cap, s.atLeast) << s.bytes;
    EXPECT_LE(cap, s.atMost) << s.bytes;
  }
}

TEST(JsonReadTest, MemberReadersTellWrongTypesFromMalformedText) {
  struct Case {
    const char* value;
    Got text, integer, boolean;
  } cases[] = {
      {R"("x")", Got::ok, Got::wrongType, Got::wrongType},
      {"7", Got::wrongType, Got::ok, Got::wrongType},
      {"-9223372036854775808", Got::wrongType, Got::ok, Got::wrongType},
      {"9223372036854775808", Got::wrongType, Got::wrongType, Got::wrongType},
      {"1e400", Got::wrongType, Got::wrongType, Got::wrongType},
      {"1.5", Got::wrongType, Got::wrongType, Got::wrongType},
      {"true", Got::wrongType, Got::wrongType, Got::ok},
      {"null", Got::ok, Got::ok, Got::ok},
      {"[1]", Got::wrongType, Got::wrongType, Got::wrongType},
      {"{}", Got::wrongType, Got::wrongType, Got::wrongType},
      {"01", Got::malformed, Got::malformed, Got::malformed},
      {"[1,]", Got::malformed, Got::malformed, Got::malformed},
      {R"("\x")", Got::malformed, Got::malformed, Got::malformed},
  };
  Reader reader;
  for (const auto& c : cases) {
    for (int which = 0; which < 3; ++which) {
      std::string text = std::string(R"({"v":)") + c.value + R"(,"after":1})";
      od::document doc;
      ASSERT_FALSE(reader.open(text, doc)) << text;
      od::object obj;
      ASSERT_EQ(rootObject(doc, obj), Got::ok);
      Got got = Got::ok;
      Got g = forEachMember(obj, [&](std::string_view key, od::value v) {
        if (key != "v") return skip(v) ? Got::malformed : Got::ok;
        std::string_view s;
        std::int64_t n = 0;
        bool b = false;
        got = which == 0 ? json::text(v, s) : which == 1 ? integer(v, n) : boolean(v, b);
        return got;
      });
      Got want = which == 0 ? c.text : which == 1 ? c.integer : c.boolean;
      EXPECT_EQ(got, want) << c.value << " as reader " << which;
      // A wrong type consumes the value: the next member is still read and checked.
      if (want != Got::malformed) {
        EXPECT_EQ(g, Got::ok) << c.value;
      }
    }
  }
}

TEST(JsonReadTest, NumberTokens) {
  for (const char* ok : {"0", "-0", "12", "1.25", "-1e5", "1E+5", "2e-3", "7 ", "1e400"})
    EXPECT_TRUE(numberToken(ok)) << ok;
  for (const char* bad : {"", "-", "01", "1.", ".1", "1e", "1e+", "+1", "1x", "0x1", "--1"})
    EXPECT_FALSE(numberToken(bad)) << bad;
}

TEST(JsonReadTest, FirstValueEnd) {
  struct Case {
    std::string text;
    std::size_t end;
  } cases[] = {
      {R"({"a":[1,"]}"]} trailing)", 14},
      {R"( {"a":"\"}"}{"b":2})", 12},
      {R"([1,[2]],3)", 7},
      {R"("x\"y" z)", 6},
      {"123 456", 3},
      {R"({"open":[1)", 10},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(firstValueEnd(c.text), c.end) << c.text;
}

}  // namespace
}  // namespace feed::json
