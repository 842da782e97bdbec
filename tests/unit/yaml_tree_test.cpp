// The YAML tree: structure, styles, tags and lines; plain-scalar typing; parse errors; decoding
// into fields.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "config/config.h"
#include "config/expand.h"
#include "config/yaml.h"
#include "decode_cases.h"
#include "paths.h"

namespace feed::yaml {
namespace {

std::unique_ptr<Node> parseOk(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().text);
  return doc.ok() ? std::move(*doc) : nullptr;
}

TEST(YamlTreeTest, KindsStylesTagsAndLines) {
  auto doc = parseOk(
      "# comment\n"
      "plain: abc\n"
      "dq: \"x\"\n"
      "sq: 'y'\n"
      "lit: |\n"
      "  one\n"
      "fold: >\n"
      "  two\n"
      "tagged: !!int 5\n"
      "custom: !thing v\n"
      "flow: [1, {a: b}]\n"
      "anchored: &A {k: v}\n"
      "alias: *A\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->kind, Kind::Document);
  ASSERT_EQ(doc->children.size(), 1u);
  const Node& root = *doc->children[0];
  ASSERT_EQ(root.kind, Kind::Mapping);
  EXPECT_EQ(root.line, 2);
  ASSERT_EQ(root.children.size(), 20u);
  auto value = [&](size_t i) -> const Node& { return *root.children[2 * i + 1]; };
  EXPECT_EQ(root.children[0]->value, "plain");

  struct Want {
    size_t index;
    unsigned style;
    std::string shortTag, value;
    int line;
  } wants[] = {
      {0, 0, "!!str", "abc", 2},           {1, kDoubleQuoted, "!!str", "x", 3},
      {2, kSingleQuoted, "!!str", "y", 4}, {3, kLiteral, "!!str", "one\n", 5},
      {4, kFolded, "!!str", "two\n", 7},   {5, kTagged, "!!int", "5", 9},
      {6, kTagged, "!thing", "v", 10},
  };
  for (const auto& w : wants) {
    const Node& n = value(w.index);
    EXPECT_EQ(n.kind, Kind::Scalar) << w.value;
    EXPECT_EQ(n.style, w.style) << w.value;
    EXPECT_EQ(n.shortTag(), w.shortTag) << w.value;
    EXPECT_EQ(n.value, w.value);
    EXPECT_EQ(n.line, w.line) << w.value;
  }

  const Node& flow = value(7);
  EXPECT_EQ(flow.kind, Kind::Sequence);
  EXPECT_TRUE(flow.style & kFlow);
  EXPECT_EQ(flow.shortTag(), "!!seq");
  ASSERT_EQ(flow.children.size(), 2u);
  EXPECT_EQ(flow.children[1]->kind, Kind::Mapping);

  const Node& anchored = value(8);
  const Node& alias = value(9);
  EXPECT_EQ(anchored.anchor, "A");
  EXPECT_EQ(alias.kind, Kind::Alias);
  EXPECT_EQ(alias.line, 13);
  EXPECT_EQ(alias.target, &anchored);  // shared, not copied
  EXPECT_TRUE(alias.children.empty());
}

TEST(YamlTreeTest, PlainScalarsResolveLikeCoreSchema) {
  struct Case {
    std::string text, tag;
  } cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"NULL", "!!null"},
      {"true", "!!bool"},
      {"False", "!!bool"},
      {"yes", "!!str"},
      {"on", "!!str"},
      {"0", "!!int"},
      {"-42", "!!int"},
      {"+7", "!!int"},
      {"0x1F", "!!int"},
      {"0o17", "!!int"},
      {"0b101", "!!int"},
      {"1_000", "!!int"},
      {"18446744073709551615", "!!int"},
      {"1.5", "!!float"},
      {"-.5", "!!float"},
      {"1e3", "!!float"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {".NaN", "!!float"},
      {"1e999", "!!str"},
      {"2002-12-14", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-13-14", "!!str"},
      {"0x", "!!str"},
      {"1.2.3", "!!str"},
      {"-", "!!str"},
      {".", "!!str"},
      {"BTC-USD", "!!str"},
      {"${PORT:-8080}", "!!str"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePlainTag(c.text), c.tag) << c.text;
}

TEST(YamlTreeTest, BlockScalarsStartAtTheirHeader) {
  auto doc = parseOk("a: |\n\n  x\nb:\n  - >-\n    y\n    z\nc: |\nd: 1\n");
  ASSERT_TRUE(doc);
  const Node& root = *doc->children[0];
  EXPECT_EQ(root.children[1]->line, 1);
  EXPECT_EQ(root.children[1]->value, "\nx\n");
  EXPECT_EQ(root.children[3]->children[0]->line, 5);
  EXPECT_EQ(root.children[3]->children[0]->value, "y z");
  EXPECT_EQ(root.children[5]->line, 8);
  EXPECT_EQ(root.children[7]->line, 9);
}

TEST(YamlTreeTest, ClearedTagResolvesAgainFromText) {
  auto doc = parseOk("a: !!str 123\nb: \"123\"\n");
  ASSERT_TRUE(doc);
  Node& tagged = *doc->children[0]->children[1];
  EXPECT_EQ(tagged.shortTag(), "!!str");
  tagged.tag.clear();
  EXPECT_EQ(tagged.shortTag(), "!!int");
  Node& quoted = *doc->children[0]->children[3];
  quoted.tag.clear();
  EXPECT_EQ(quoted.shortTag(), "!!str");  // quoting still decides
}

TEST(YamlTreeTest, FirstDocumentOnly) {
  auto doc = parseOk("a: 1\n---\nb: [unclosed\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->children[0]->children[0]->value, "a");
}

// A text that parses, with "a" as its first key, or fails with exactly wantError.
struct ParseCase {
  std::string input, wantError;  // wantError empty: parses
};

void expectParse(const ParseCase& c) {
  auto doc = parse(c.input);
  if (c.wantError.empty()) {
    ASSERT_TRUE(doc.ok()) << c.input << " -> " << doc.error().text;
    EXPECT_EQ((*doc)->children[0]->children[0]->value, "a") << c.input;
  } else {
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().text, c.wantError) << c.input;
  }
}

// Invalid UTF-8 fails a load only where it is read: in the first document.
TEST(YamlTreeTest, InvalidUtf8CountsOnlyInTheFirstDocument) {
  const ParseCase cases[] = {
      {"a: 1\n---\nb: caf\xc3\n", ""},
      {"a: 1\n---\n\xff", ""},
      {"a: 1\n...\n\xff\n", ""},
      {"a: 1\n---\nb: 2\n---\nc: \xfe\n", ""},
      {"%YAML 1.2\n---\na: 1\n...\n%\x8d", ""},  // the bytes libfyaml could hang on
      {"\xff", "yaml: line 1: invalid UTF-8 byte 0xff"},
      {"a: 1\nb: caf\xc3\n---\nc: 1\n", "yaml: line 2: invalid UTF-8 byte 0xc3"},
      {"a: 1\n# caf\xc3\n", "yaml: line 2: invalid UTF-8 byte 0xc3"},
      {"a: |\n  x\n  ---\n  \xff\n", "yaml: line 4: invalid UTF-8 byte 0xff"},  // not a marker
      {"a: \"x\n---\n\xff\"\n", "yaml: line 3: invalid UTF-8 byte 0xff"},
      {"a: [x,\n---\n\xff]\n", "yaml: line 3: invalid UTF-8 byte 0xff"},
  };
  for (const auto& c : cases) expectParse(c);
}

// A flow collection may continue, and close, left of its key's column.
TEST(YamlTreeTest, FlowCollectionsClosedAtColumnZero) {
  struct Case {
    std::string yaml;
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"symbols: [\n  BTC-USD,\n  ETH-USD\n]\n",
       [](const Config& c) {
         return c.symbols == std::vector<std::string>{"BTC-USD", "ETH-USD"};
       }},
      {"symbols: [\nBTC-USD,\nETH-USD]\nbook_depth: 5\n",
       [](const Config& c) { return c.symbols.size() == 2 && c.bookDepth == 5; }},
      {"venues:\n  - name: coinbase\n    symbols: {\n      BTC-USD: BTC-USD\n}\n  - name: x\n",
       [](const Config& c) {
         return c.venues.size() == 2 && c.venues[0].symbols.at("BTC-USD") == "BTC-USD" &&
                c.venues[1].name == "x";
       }},
  };
  for (const auto& c : cases) {
    Config cfg;
    Status st = decode(c.yaml, cfg);
    ASSERT_TRUE(st.ok()) << c.yaml << " -> " << st.error().text;
    EXPECT_TRUE(c.check(cfg)) << c.yaml;
  }
  EXPECT_FALSE(parse("symbols: [a, b\nbook_depth: 5\n").ok());  // still no unclosed list
}

TEST(YamlTreeTest, ParseErrors) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "EOF"},
      {"# nothing but a comment\n", "EOF"},
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"a: 1\n\"a\": 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"v:\n  - {x: 1, y: 2, x: 3}\n", "yaml: line 2: mapping key \"x\" already defined at line 2"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor \"nowhere\" referenced"},
      {"a: &x [*x]\n", "yaml: line 1: unknown anchor \"x\" referenced"},
      {"x: 1\ny: 2\nz: \"abc\n", "yaml: line 3: double-quoted scalar without closing quote"},
      {"%\x8d", "yaml: line 1: invalid UTF-8 byte 0x8d"},
      {"a: 1\nb: caf\xc3\n", "yaml: line 2: invalid UTF-8 byte 0xc3"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.input);
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().text, c.want) << c.input;
  }
  // Only the location is ours for libfyaml's own texts.
  auto bad = parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("yaml: line ", 0), 0u) << bad.error().text;
}

// libfyaml corrupts its heap when it refuses a tab right before a block indicator, so such
// text is refused before it gets there; tabs elsewhere in a line stay as they were.
TEST(YamlTreeTest, TabsBeforeBlockIndicatorsAreRefusedFirst) {
  const std::string refused = "tab before a block indicator (indent with spaces)";
  const ParseCase cases[] = {
      {"? E:\t?", "yaml: line 1: " + refused},  // the input that corrupted libfyaml's heap
      {"? E: \t:", "yaml: line 1: " + refused},
      {"a: 1\nb:\t- c\n", "yaml: line 2: " + refused},
      {"a: 1\nb:\t|\n  x\n", "yaml: line 2: " + refused},
      {std::string("? E:\t\0", 6), "yaml: line 1: " + refused},
      {"a: 1\n---\n? E:\t?\n", ""},  // past the first document: never read
      {"a:\t1\nb: x\t# c\n", ""},
      {"a:\t-1\n", ""},
      {"a: \"x\ty\"\t\n", ""},
  };
  for (const auto& c : cases) expectParse(c);
}

// The inputs fuzzing found, kept under fuzz/regressions/, are refused the same way.
TEST(YamlTreeTest, TabRegressionInputsAreRefused) {
  const std::string dir = test::sourceDir() + "/fuzz/regressions/config_decode_fuzz/";
  for (const char* name : {"tab-before-indicator-min", "tab-before-indicator-heap"}) {
    std::ifstream f(dir + name, std::ios::binary);
    ASSERT_TRUE(f) << dir + name;
    const std::string text{std::istreambuf_iterator<char>(f), {}};
    auto doc = parse(text);
    ASSERT_FALSE(doc.ok()) << name;
    EXPECT_NE(doc.error().text.find(": tab before a block indicator"), std::string::npos)
        << name << ": " << doc.error().text;
  }
}

// A node as compact text: a scalar's value, [a, b] for a sequence, {k: v} for a mapping.
std::string compact(const Node& n) {
  const Node& node = deref(n);
  if (node.kind == Kind::Scalar) return node.value;
  std::string out = node.kind == Kind::Sequence ? "[" : "{";
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (i > 0) out += node.kind == Kind::Mapping && i % 2 == 1 ? ": " : ", ";
    out += compact(*node.children[i]);
  }
  return out + (node.kind == Kind::Sequence ? "]" : "}");
}

// A tab in a comment or in a quoted scalar is text, which libfyaml reads as such: the file is
// taken. Where the scan cannot be sure that a tab is inside one (a quote inside a plain scalar,
// a quoted scalar over several lines, a '#' without a blank before it), it still refuses.
TEST(YamlTreeTest, TabsInCommentsAndQuotedScalarsAreText) {
  const std::string refused = "tab before a block indicator (indent with spaces)";
  struct Case {
    std::string input;
    std::string want;  // the document, compact; or the error
  } cases[] = {
      // Comments, on their own line or after a value, indented or not.
      {"symbols:\n  #\t- ETH-USD\n  - BTC-USD\n", "{symbols: [BTC-USD]}"},
      {"#\t- ETH-USD\nsymbols: [BTC-USD]\n", "{symbols: [BTC-USD]}"},
      {"a: 1\n# note:\t- x\n", "{a: 1}"},
      {"a: b  #\t- it's\t| fine\n", "{a: b}"},
      {"a: \"x\"\t# c:\t|\nb: [c]  #\t?\n", "{a: x, b: [c]}"},
      {"a: 1\r\n#\t- x\r\nb: 2\r\n", "{a: 1, b: 2}"},
      // Quoted scalars: double, single, with their escapes, as keys and values, in block and
      // flow collections, over several lines of a flow collection.
      {"name: \"md\t|feed\"\n", "{name: md\t|feed}"},
      {"name: 'md\t|feed'\n", "{name: md\t|feed}"},
      {"name: 'it''s\t- ok'\n", "{name: it's\t- ok}"},
      {"name: \"say \\\"hi\\\"\t- \\\\\"\n", "{name: say \"hi\"\t- \\}"},
      {"\"a\t: b\": 'c\t? d'\n", "{a\t: b: c\t? d}"},
      {"s:\n  - \"BTC\t-USD\"\n  - 'ETH\t>x'\n", "{s: [BTC\t-USD, ETH\t>x]}"},
      {"- a: \"x\t|\"\n  b: 'y\t|'\n", "[{a: x\t|, b: y\t|}]"},
      {"s: [\"a\t|b\", 'c\t:d', {e: \"f\t-\"}]\n", "{s: [a\t|b, c\t:d, {e: f\t-}]}"},
      {"s: [\n  \"a\t|b\",\n  c\n]\n", "{s: [a\t|b, c]}"},
      {"a: it's\nb: \"x\t|y\"\n", "{a: it's, b: x\t|y}"},
      {"a: &q \"x\t|\"\nb: !!str 'y\t|'\n", "{a: x\t|, b: y\t|}"},
      // A block scalar's text, and what follows it.
      {"a: |\n  one\t- two\n  # not a comment\t|\nb: \"x\t|\"\n",
       "{a: one\t- two\n# not a comment\t|\n, b: x\t|}"},
      {"- a: >-\n    x\t: y\n  b: 'z\t|'\n", "[{a: x\t: y, b: z\t|}]"},
      // Still refused: a tab before an indicator outside any quote or comment, ...
      {"a: \"x\"\t: y\n", "yaml: line 1: " + refused},
      {"a: 'x' #\n\t- y\n", "yaml: line 2: " + refused},
      // ... and where the scan cannot tell: a quote inside a plain scalar is text (here the
      // tab really is before an indicator), a '#' needs a blank before it to start a comment, a
      // quoted scalar that goes on to the next line is not followed, nor is a block scalar
      // whose collection the line does not show.
      {"a: b \"c\t: d\"\n", "yaml: line 1: " + refused},
      {"a: b#\t- c\n", "yaml: line 1: " + refused},
      {"a: \"x\n  y\t- z\"\n", "yaml: line 2: " + refused},
      {"a:\n  |\n   x\t- y\n", "yaml: line 3: " + refused},  // whose block scalar?
  };
  for (const auto& c : cases) {
    auto doc = parse(c.input);
    if (c.want.rfind("yaml: ", 0) == 0) {
      ASSERT_FALSE(doc.ok()) << c.input;
      EXPECT_EQ(doc.error().text, c.want) << c.input;
      continue;
    }
    ASSERT_TRUE(doc.ok()) << c.input << " -> " << doc.error().text;
    EXPECT_EQ(compact(**doc), c.want) << c.input;
  }
}

// libfyaml overran a stack buffer drawing this error's lines (a scalar that starts far right
// and goes on, long, at the left margin of the next line); errors are now collected instead.
TEST(YamlTreeTest, ErrorsOnLongLinesAreReportedWithoutCrashing) {
  for (size_t pad : {10u, 1500u, 3000u}) {
    std::string text =
        "a:" + std::string(pad, ' ') + "aaa\n " + std::string(pad / 2, 'b') + ": 1\n";
    auto doc = parse(text);
    ASSERT_FALSE(doc.ok()) << pad;
    EXPECT_EQ(doc.error().text, "yaml: line 1: invalid multiline plain key") << pad;
  }
}

TEST(YamlTreeTest, NestingIsCappedWithoutCrashing) {
  auto nested = [](int depth) { return "a: " + std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth - 1)).ok());  // the root mapping is one level
  auto deep = parse(nested(kMaxDepth));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "yaml: line 1: nesting deeper than 1000 levels");
  EXPECT_FALSE(parse(nested(200000)).ok());
  std::string blocks;
  for (int i = 0; i < 3000; ++i) blocks += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  EXPECT_FALSE(parse(blocks).ok());
}

TEST(YamlTreeTest, ArbitraryInputNeverCrashesOrHangs) {
  // Raw bytes, and text over YAML's punctuation (which gets past the UTF-8 check into the
  // parser proper). No single quote: libfyaml 0.7 leaks a little memory on a single-quoted
  // scalar with runs of escaped quotes (), which would trip LeakSanitizer builds.
  const std::vector<std::string> alphabet = {"%",
                                             "!",
                                             "&",
                                             "*",
                                             "[",
                                             "]",
                                             "{",
                                             "}",
                                             ":",
                                             ",",
                                             "-",
                                             "?",
                                             "|",
                                             ">",
                                             "#",
                                             "\"",
                                             "\\",
                                             " ",
                                             "\n",
                                             "\t",
                                             ".",
                                             "~",
                                             "@",
                                             "`",
                                             "a",
                                             "Y",
                                             "0",
                                             "9",
                                             "=",
                                             "$",
                                             "${",
                                             "}",
                                             "\xc3\xa9",
                                             "\xe2\x80\x94",
                                             "\xef\xbb\xbf",
                                             std::string(1, '\0'),
                                             "\r",
                                             "--- ",
                                             "..."};
  unsigned state = 12345;
  auto next = [&] {
    state = state * 1103515245 + 12345;
    return state >> 16;
  };
  for (int round = 0; round < 400; ++round) {
    std::string data;
    if (round % 2 == 0) {
      for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(next()));
    } else {
      for (unsigned i = 0, n = next() % 60 + 1; i < n; ++i)
        data += alphabet[next() % alphabet.size()];
    }
    Config cfg;
    Status st = decode(data, cfg);  // any outcome but a crash; errors stay on one line
    if (!st) {
      EXPECT_EQ(st.error().text.find('\n'), std::string::npos) << st.error().text;
    }
  }
}

// Decoding into the configuration record's field types.
TEST(YamlDecodeTest, FieldTypes) {
  const test::DecodeCase cases[] = {
      {"book_depth: 0x10", "", [](const Config& c) { return c.bookDepth == 16; }},
      {"book_depth: -3", "", [](const Config& c) { return c.bookDepth == -3; }},
      {"book_depth:", "", [](const Config& c) { return c.bookDepth == 40; }},
      {"book_depth: abc", "yaml: line 1: cannot decode !!str `abc` as an integer", nullptr},
      {"book_depth: 1.5", "yaml: line 1: cannot decode !!float `1.5` as an integer", nullptr},
      {"book_depth: 9223372036854775808",
       "yaml: line 1: cannot decode !!int `9223372036854775808` as an integer", nullptr},
      {"book_depth: \"5\"", "yaml: line 1: cannot decode !!str `5` as an integer", nullptr},
      {"book_depth: !!int '5'", "", [](const Config& c) { return c.bookDepth == 5; }},
      {"book_depth: [1]", "yaml: line 1: cannot decode !!seq as an integer", nullptr},
      {"strategy_depth_bps: 7", "", [](const Config& c) { return c.strategyDepthBps == 7.0; }},
      {"strategy_depth_bps: 2.5e1", "", [](const Config& c) { return c.strategyDepthBps == 25.0; }},
      {"strategy_depth_bps: .inf", "",
       [](const Config& c) { return std::isinf(c.strategyDepthBps); }},
      {"strategy_depth_bps: x", "yaml: line 1: cannot decode !!str `x` as a number", nullptr},
      {"dry_run: true", "", [](const Config& c) { return c.dryRun; }},
      {"dry_run: yes", "", [](const Config& c) { return c.dryRun; }},
      {"auto_start: off", "", [](const Config& c) { return !c.autoStart; }},
      {"dry_run: 'true'", "yaml: line 1: cannot decode !!str `true` as a boolean", nullptr},
      {"dry_run: 1", "yaml: line 1: cannot decode !!int `1` as a boolean", nullptr},
      {"name: 123", "", [](const Config& c) { return c.name == "123"; }},
      {"name: ~", "", [](const Config& c) { return c.name == "feed"; }},
      {"name: ''", "", [](const Config& c) { return c.name.empty(); }},
      {"name: {a: b}", "yaml: line 1: cannot decode !!map as a text", nullptr},
      {"symbols: [a, b]", "",
       [](const Config& c) {
         return c.symbols == std::vector<std::string>{"a", "b"};
       }},
      {"symbols: a", "yaml: line 1: cannot decode !!str `a` as a list", nullptr},
      {"x: 1\nsymbols:\n  - ok\n  - [nested]\n", "yaml: line 4: cannot decode !!seq as a text",
       nullptr},
      {"venues:\n  - name: coinbase\n    extra: ignored\n    symbols:\n      BTC-USD: BTC-USD\n",
       "",
       [](const Config& c) {
         return c.venues.size() == 1 && c.venues[0].name == "coinbase" &&
                c.venues[0].symbols.at("BTC-USD") == "BTC-USD";
       }},
      {"venues:\n  - name: coinbase\n    symbols:\n", "",
       [](const Config& c) { return c.venues.size() == 1 && c.venues[0].symbols.empty(); }},
      {"venues:\n  - name: coinbase\n    symbols: {A: ~}\n", "",
       [](const Config& c) { return c.venues[0].symbols.at("A").empty(); }},
      {"venues: {a: 1}", "yaml: line 1: cannot decode !!map as a list", nullptr},
      {"base: &v {name: binance_futures}\nvenues: [*v, *v]\n", "",
       [](const Config& c) {
         return c.venues.size() == 2 && c.venues[1].name == "binance_futures";
       }},
      {"- a\n- b\n", "yaml: line 1: cannot decode !!seq as a mapping", nullptr},
      {"just text", "yaml: line 1: cannot decode !!str `just text` as a mapping", nullptr},
      {"---\n", "", [](const Config& c) { return c.name == "feed" && c.bookDepth == 40; }},
      {"unknown_key: [whatever, {deep: 1}]\nname: n\n", "",
       [](const Config& c) { return c.name == "n"; }},
      {"book_depth: |\n  a\n  b\n", "yaml: line 1: cannot decode !!str \"a\\nb\\n\" as an integer",
       nullptr},
  };
  test::expectDecodeCases(cases);
}

// Merge keys, YAML 1.1: the mapping's own keys win, then earlier merged mappings over later
// ones; merged values keep their own lines for errors.
TEST(YamlDecodeTest, MergeKeys) {
  const std::string anchors =
      "a: &a {name: from-a, book_depth: 1, stale_after_ms: 1}\n"
      "b: &b {name: from-b, book_depth: 2, trade_ttl: 2}\n";
  const test::DecodeCase cases[] = {
      {anchors + "<<: *a\n", "",
       [](const Config& c) {
         return c.name == "from-a" && c.bookDepth == 1 && c.staleAfterMs == 1;
       }},
      {anchors + "name: own\n<<: *a\n", "",
       [](const Config& c) { return c.name == "own" && c.bookDepth == 1; }},
      {anchors + "<<: *a\nname: own\n", "",
       [](const Config& c) { return c.name == "own" && c.bookDepth == 1; }},
      {anchors + "<<: [*a, *b]\n", "",
       [](const Config& c) {
         return c.name == "from-a" && c.bookDepth == 1 && c.staleAfterMs == 1 && c.tradeTtl == 2;
       }},
      {anchors + "<<: [*b, *a]\nbook_depth: 9\n", "",
       [](const Config& c) {
         return c.name == "from-b" && c.bookDepth == 9 && c.staleAfterMs == 1;
       }},
      {anchors + "c: &c {<<: *a, name: from-c}\n<<: [*c, *b]\n", "",  // merged mappings merge
       [](const Config& c) { return c.name == "from-c" && c.bookDepth == 1 && c.tradeTtl == 2; }},
      {"<<: {book_depth: 7}\n", "", [](const Config& c) { return c.bookDepth == 7; }},
      {"\"<<\": {book_depth: 7}\n", "", [](const Config& c) { return c.bookDepth == 40; }},
      {"d: &d {symbols: [A, B]}\n<<: *d\nsymbols: [C]\n", "",  // an own list replaces, whole
       [](const Config& c) { return c.symbols == std::vector<std::string>{"C"}; }},
      {"base: &base\n  name: binance_futures\n  ws_url: ws://127.0.0.1:9\n"
       "syms: &syms {BTC-USD: BTCUSDT, ETH-USD: ETHUSDT}\n"
       "venues:\n  - <<: *base\n    symbols:\n      <<: *syms\n      ETH-USD: OWN\n",
       "",
       [](const Config& c) {
         return c.venues.size() == 1 && c.venues[0].name == "binance_futures" &&
                c.venues[0].wsUrl == "ws://127.0.0.1:9" &&
                c.venues[0].symbols.at("BTC-USD") == "BTCUSDT" &&
                c.venues[0].symbols.at("ETH-USD") == "OWN";
       }},
      {"d: &d\n  name: n\n  book_depth: lots\n<<: *d\n",
       "yaml: line 3: cannot decode !!str `lots` as an integer", nullptr},
      {"<<: 5\n", "yaml: line 1: map merge requires map or sequence of maps as the value", nullptr},
      {"<<:\n", "yaml: line 1: map merge requires map or sequence of maps as the value", nullptr},
      {anchors + "<<:\n  - *a\n  - [x]\n",
       "yaml: line 5: map merge requires map or sequence of maps as the value", nullptr},
      {anchors + "<<: *a\nname: x\nname: y\n",
       "yaml: line 5: mapping key \"name\" already defined at line 4", nullptr},
      {anchors + "<<: *a\n<<: *b\n", "yaml: line 4: mapping key \"<<\" already defined at line 3",
       nullptr},
  };
  test::expectDecodeCases(cases);
}

// Each level merges the one below it twice: followed naively, 2^60 mappings.
TEST(YamlDecodeTest, SharedMergesAreFollowedOnce) {
  std::string yaml = "m0: &m0 {book_depth: 3}\n";
  for (int i = 1; i <= 60; ++i)
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" +
            std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
  yaml += "<<: *m60\n";
  Config cfg;
  ASSERT_TRUE(decode(yaml, cfg).ok());
  EXPECT_EQ(cfg.bookDepth, 3);
}

TEST(YamlDecodeTest, NullEmptiesListsAndMaps) {
  Config cfg;
  cfg.symbols = {"keep?"};
  cfg.legacyChannels = {"x"};
  ASSERT_TRUE(decode("symbols:\nchannels: ~\n", cfg).ok());
  EXPECT_TRUE(cfg.symbols.empty());
  EXPECT_TRUE(cfg.legacyChannels.empty());
}

}  // namespace
}  // namespace feed::yaml
