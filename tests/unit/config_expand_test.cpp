// ${...} expansion: the grammar, its error texts, file references, and how expanded values are
// typed when the tree is decoded.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/expand.h"
#include "decode_cases.h"
#include "process.h"
#include "scoped.h"

namespace feed {
namespace {

using test::ScopedEnv;

TEST(ConfigExpandTest, HasReferenceAndValidName) {
  // A "$" counts when "{" or another "$" follows it directly. In "a$b{c}" the two are apart, so
  // the text needs no expansion.
  EXPECT_TRUE(hasReference("a${B}"));
  EXPECT_TRUE(hasReference("a$$"));
  EXPECT_FALSE(hasReference("price$"));
  EXPECT_FALSE(hasReference("a$b{c}"));

  // A name is made of ASCII letters, digits and underscores and does not start with a digit. The
  // bytes \xc3\xa9 are a letter in UTF-8 but are refused.
  for (const char* good : {"A", "_", "a_1", "FEED_REGION", "_9"})
    EXPECT_TRUE(validName(good)) << good;
  for (const char* bad : {"", "1A", " A", "A ", "A-B", "A:x", "\xc3\xa9"})
    EXPECT_FALSE(validName(bad)) << bad;
}

TEST(ConfigExpandTest, Expands) {
  // std::nullopt means the variable is not set, which differs from the empty string given to
  // FEEDT_EMPTY. A default must apply to both.
  ScopedEnv a("FEEDT_A", "1"), b("FEEDT_B", "2"), x("FEEDT_X", "looked-up"),
      empty("FEEDT_EMPTY", ""), unset("FEEDT_UNSET", std::nullopt),
      nested("FEEDT_NESTED", "${FEEDT_A}$$");
  // The text is read once from left to right. "$$$$" is two pairs and gives "$$". The name ends at
  // the first ":-", so "x:-y" is a whole default, and the reference ends at the first "}", so
  // "${FEEDT_UNSET:-a}b}" gives "a" followed by "b}".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"price$", "price$"},
      {"a$b", "a$b"},
      {"$", "$"},
      {"a$$b", "a$b"},
      {"$$$$", "$$"},
      {"$${FEEDT_X}", "${FEEDT_X}"},
      {"${FEEDT_A}-${FEEDT_B}", "1-2"},
      {"${FEEDT_UNSET:-x:-y}", "x:-y"},
      {"${FEEDT_UNSET:-}", ""},
      {"${FEEDT_UNSET:-a}b}", "ab}"},
      {"${FEEDT_EMPTY:-fallback}", "fallback"},
      {"${FEEDT_A:-fallback}", "1"},
      {"${FEEDT_NESTED}", "${FEEDT_A}$$"},  // produced text is never scanned again
      {"\xe2\x82\xac${FEEDT_A}\xc3\xa9$",
       "\xe2\x82\xac"
       "1\xc3\xa9$"},
  };
  for (const auto& c : cases) {
    auto got = expand(c.in);
    // The test must stop here on failure, because the next line reads the value, which is there on
    // success alone.
    ASSERT_TRUE(got.ok()) << c.in << " -> " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ConfigExpandTest, Errors) {
  ScopedEnv unset("FEEDT_UNSET", std::nullopt), empty("FEEDT_EMPTY", "");
  // A bad reference is quoted by itself, while an unterminated one shows the whole input with
  // control characters escaped, so a tab appears as \t. In the last row a good reference comes
  // first, and the bad one after it still fails the whole text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"${}", "invalid reference ${} (write $$ for a literal $)"},
      {"${ A }", "invalid reference ${ A } (write $$ for a literal $)"},
      {"${A:x}", "invalid reference ${A:x} (write $$ for a literal $)"},
      {"${A-x}", "invalid reference ${A-x} (write $$ for a literal $)"},
      {"${1A}", "invalid reference ${1A} (write $$ for a literal $)"},
      {"${:-x}", "invalid reference ${:-x} (write $$ for a literal $)"},
      {"ok ${HOME", "unterminated ${ in \"ok ${HOME\" (write $$ for a literal $)"},
      {"a\t${", "unterminated ${ in \"a\\t${\" (write $$ for a literal $)"},
      {"${file:}", "${file:} needs a path"},
      {"${FEEDT_UNSET}",
       "environment variable FEEDT_UNSET is not set (or empty) and ${FEEDT_UNSET} has no "
       ":-default"},
      {"${FEEDT_EMPTY}",
       "environment variable FEEDT_EMPTY is not set (or empty) and ${FEEDT_EMPTY} has no "
       ":-default"},
      {"${FEEDT_UNSET:-ok} ${}", "invalid reference ${} (write $$ for a literal $)"},
  };
  for (const auto& c : cases) {
    auto got = expand(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text, c.want) << c.in;
  }
}

TEST(ConfigExpandTest, FileReferences) {
  test::TempDir dir;
  // At most one line ending is removed: a final "\n", then a "\r" if one is now last. "abc\r\n"
  // gives "abc" and "abc\n\n" keeps one "\n". Spaces stay, as they may be part of a key. An empty
  // file gives an empty value and no error, unlike an empty environment variable without a
  // default.
  struct Case {
    std::string contents, want;
  } cases[] = {
      {"abc", "abc"},   {"abc\r\n", "abc"},   {"abc\n\n", "abc\n"},
      {"abc\r", "abc"}, {"abc\n\r", "abc\n"}, {" key \n", " key "},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("secret", c.contents);
    // resolve takes what stands between "${" and "}", so no braces are written here; expand, used
    // below, takes the full text.
    auto got = resolve("file:" + path);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }

  // Relative paths are taken from the working directory.
  dir.write("sub/key.txt", "rel\n");
  {
    test::ScopedCwd cwd(dir.path());
    auto got = expand("k=${file:sub/key.txt}");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, "k=rel");
  }

  auto missing = resolve("file:" + dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "${file:" + dir.path() + "/nope}: open " + dir.path() +
                                      "/nope: no such file or directory");
  // The device never reports an end, so without the cap of 64 * 1024 * 1024 = 67108864 bytes the
  // read would not finish.
  auto endless = resolve("file:/dev/zero");  // capped, not read until memory runs out
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().text, "${file:/dev/zero}: read /dev/zero: larger than 67108864 bytes");
  auto isDir = resolve("file:" + dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().text,
            "${file:" + dir.path() + "}: read " + dir.path() + ": is a directory");
}

TEST(ConfigExpandTest, DecodeTypesExpandedValuesAfresh) {
  ScopedEnv port("FEEDT_PORT", std::nullopt), word("FEEDT_WORD", "hello"),
      flow("FEEDT_FLOW", "[a, b]"), num("FEEDT_NUM", "7"), unset("FEEDT_UNSET", std::nullopt);
  // Each case has the YAML, the expected error, empty for success, and a check of the decoded
  // Config. A plain value is typed after expansion, so "8080" becomes an integer and an empty
  // result keeps the default name, while quotes keep it a text. Expansion cannot add structure:
  // "[a, b]" stays a text. Keys, comments, values tagged !custom or !!int and later documents are
  // left as written, or the unset variable in them would fail the decoding.
  const test::DecodeCase cases[] = {
      {"book_depth: ${FEEDT_PORT:-8080}", "", [](const Config& c) { return c.bookDepth == 8080; }},
      {"book_depth: \"${FEEDT_PORT:-8080}\"",
       "yaml: line 1: cannot decode !!str `${FEEDT_PORT:-8080}` as an integer", nullptr},
      {"book_depth: !!str ${FEEDT_NUM}", "", [](const Config& c) { return c.bookDepth == 7; }},
      {"dry_run: ${FEEDT_UNSET:-true}", "", [](const Config& c) { return c.dryRun; }},
      {"name: ${FEEDT_UNSET:-}", "", [](const Config& c) { return c.name == "feed"; }},
      {"name: '${FEEDT_UNSET:-}'", "", [](const Config& c) { return c.name.empty(); }},
      {"name: ${FEEDT_FLOW}", "", [](const Config& c) { return c.name == "[a, b]"; }},
      {"name: |\n  ${FEEDT_WORD}\n", "", [](const Config& c) { return c.name == "hello\n"; }},
      {"name: !custom ${FEEDT_UNSET}", "",
       [](const Config& c) { return c.name == "${FEEDT_UNSET}"; }},
      {"book_depth: !!int ${FEEDT_UNSET}",
       "yaml: line 1: cannot decode !!int `${FEEDT_UNSET}` as an integer", nullptr},
      {"${FEEDT_UNSET}: x\n# ${FEEDT_UNSET}\nname: ok\n", "",
       [](const Config& c) { return c.name == "ok"; }},
      {"w: &w ${FEEDT_WORD}\nname: *w\n", "", [](const Config& c) { return c.name == "hello"; }},
      {"name: first\n---\nname: ${FEEDT_UNSET}\n", "",
       [](const Config& c) { return c.name == "first"; }},
      {"symbols:\n  - BTC-USD\n  - ${FEEDT_UNSET}\n",
       "config line 3: environment variable FEEDT_UNSET is not set (or empty) and ${FEEDT_UNSET} "
       "has "
       "no :-default",
       nullptr},
      {"venues:\n  - name: coinbase\n    symbols:\n      BTC-USD: \"${FEEDT_UNSET\"\n",
       "config line 4: unterminated ${ in \"${FEEDT_UNSET\" (write $$ for a literal $)", nullptr},
      {"", "EOF", nullptr},
  };
  test::expectDecodeCases(cases);
}

// A value read from the environment or a file may be a secret: a type error shows the
// reference as written, never what it expanded to.
TEST(ConfigExpandTest, TypeErrorsShowReferencesAsWritten) {
  test::TempDir dir;
  std::string secretFile = dir.write("secret", "s3cr3t-from-file\n");
  ScopedEnv secret("FEEDT_SECRET", "s3cr3t-from-env");
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"book_depth: ${FEEDT_SECRET}",
       "yaml: line 1: cannot decode !!str `${FEEDT_SECRET}` as an integer"},
      {"dry_run: \"${FEEDT_SECRET}\"",
       "yaml: line 1: cannot decode !!str `${FEEDT_SECRET}` as a boolean"},
      {"k: &k pre-${FEEDT_SECRET}\nstrategy_depth_bps: *k\n",
       "yaml: line 1: cannot decode !!str `pre-${FEEDT_SECRET}` as a number"},
      {"book_depth: ${file:" + secretFile + "}",
       "yaml: line 1: cannot decode !!str `${file:" + secretFile + "}` as an integer"},
      {"symbols:\n  - ${FEEDT_SECRET:-x}$$\n  - [nested]\n",  // expanded but well typed: no change
       "yaml: line 3: cannot decode !!seq as a text"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Status st = decode(c.yaml, cfg);
    ASSERT_FALSE(st.ok()) << c.yaml;
    EXPECT_EQ(st.error().text, c.want) << c.yaml;
    // This repeats part of the exact comparison above, so that someone who updates the expected
    // texts cannot let an expanded value slip in. Both secrets start with the text searched for.
    EXPECT_EQ(st.error().text.find("s3cr3t"), std::string::npos) << c.yaml;
  }
}

TEST(ConfigExpandTest, FailedExpansionDecodesNothing) {
  ScopedEnv unset("FEEDT_UNSET", std::nullopt);
  Config cfg;
  cfg.name = "before";
  // The name comes before the bad reference and could have been set first. It must stay "before",
  // which shows that expansion finishes for the whole document before any field is written.
  Status st = decode("name: after\nbook_depth: ${FEEDT_UNSET}\n", cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(cfg.name, "before");
  EXPECT_EQ(cfg.bookDepth, 40);
}

TEST(ConfigExpandTest, DecodeReaderPassesReadErrorsThrough) {
  Config cfg;
  int calls = 0;
  // The first call delivers a complete, valid line and the second fails. The name must stay at its
  // default, so text read before an error must not be decoded.
  Reader failing = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (calls++ == 0) {
      std::string part = "name: x\n";
      std::copy(part.begin(), part.end(), buf);
      return std::min(part.size(), cap);
    }
    return Error{"read cfg.yml: input/output error"};
  };
  Status st = decodeReader(failing, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "read cfg.yml: input/output error");
  EXPECT_EQ(cfg.name, "feed");

  std::string text = "name: streamed\n";
  size_t pos = 0;
  // A reader returns how many bytes it wrote, and 0 means the end. At most 3 bytes per call split
  // the 15-byte text in the middle of words, so the decoder has to join the pieces before it
  // parses them.
  Reader chunks = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    size_t n = std::min<size_t>({cap, 3, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
  ASSERT_TRUE(decodeReader(chunks, cfg).ok());
  EXPECT_EQ(cfg.name, "streamed");
}

}  // namespace
}  // namespace feed
