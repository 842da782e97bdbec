// Reference expansion in configuration values: see expand.h.
#include "config/expand.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "util/text.h"

namespace feed {

// Replaces references in a parsed configuration tree. parseExpanded parses first, then expandNode
// walks the tree and gives text scalars that hold a reference to expand, which copies ordinary
// characters and asks resolve for what stands between the braces. The first error ends the walk
// and travels up, gaining its line number in expandNode.
bool hasReference(std::string_view raw) {
  return raw.find("${") != std::string_view::npos || raw.find("$$") != std::string_view::npos;
}

bool validName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> resolve(std::string_view ref) {
  constexpr std::string_view kFile = "file:";
  if (ref.size() >= kFile.size() && ref.substr(0, kFile.size()) == kFile) {
    std::string path(ref.substr(kFile.size()));
    if (path.empty()) return Error{"${file:} needs a path"};
    auto data = readFile(path);
    if (!data) return Error{fmt::format("${{file:{}}}: {}", path, data.error().text)};
    std::string s = std::move(*data);
    // Drops one line ending, LF or CRLF: "abc\r\n" gives "abc", while "abc\n\n" keeps one newline.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  std::string_view name = ref;
  bool hasDefault = false;
  std::string_view def;
  // Splits at the first ":-", so a default may contain another: "A:-b:-c" is A with default
  // "b:-c".
  if (size_t sep = ref.find(":-"); sep != std::string_view::npos) {
    name = ref.substr(0, sep);
    def = ref.substr(sep + 2);
    hasDefault = true;
  }
  if (!validName(name))
    return Error{fmt::format("invalid reference ${{{}}} (write $$ for a literal $)", ref)};
  std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v && *v) return std::string(v);
  // A separate flag, because "${A:-}" has an empty default and must give empty text, not an error.
  if (hasDefault) return std::string(def);
  return Error{fmt::format(
      "environment variable {} is not set (or empty) and ${{{}}} has no :-default", name, name)};
}

Result<std::string> expand(std::string_view s) {
  if (!hasReference(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$' && i + 1 < s.size()) {
      char next = s[i + 1];
      // Both dollars are consumed before a brace is looked at, so "$${A}" yields the literal
      // "${A}".
      if (next == '$') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (next == '{') {
        // The first "}" closes the reference, so a default cannot hold one: "${A:-{x}}" has
        // default "{x", then a literal "}".
        size_t close = s.find('}', i + 2);
        if (close == std::string_view::npos)
          return Error{fmt::format("unterminated ${{ in {} (write $$ for a literal $)", quote(s))};
        auto value = resolve(s.substr(i + 2, close - (i + 2)));
        if (!value) return value.error();
        out += *value;
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

Status expandNode(yaml::Node& node) {
  using yaml::Kind;
  switch (node.kind) {
    case Kind::Document:
    case Kind::Sequence:
      for (auto& child : node.children)
        if (auto st = expandNode(*child); !st) return st;
      return {};
    case Kind::Mapping:
      // Children alternate key, value; the odd indexes are the values.
      for (size_t i = 1; i < node.children.size(); i += 2)
        if (auto st = expandNode(*node.children[i]); !st) return st;
      return {};
    case Kind::Scalar: {
      if (node.shortTag() != "!!str" || !hasReference(node.value)) return {};
      auto value = expand(node.value);
      if (!value) return wrap(fmt::format("config line {}", node.line), value.error());
      // value takes the new text and written the old, which typeError prefers to show.
      node.written = std::exchange(node.value, std::move(*value));
      constexpr unsigned kQuotedOrBlock =
          yaml::kDoubleQuoted | yaml::kSingleQuoted | yaml::kLiteral | yaml::kFolded;
      // With the tag empty, shortTag resolves the new text: a plain ${PORT} that became 9102 is
      // "!!int", a quoted one stays "!!str".
      if (!(node.style & kQuotedOrBlock)) node.tag.clear();
      return {};
    }
    // The target is expanded where it stands; following the alias would expand it twice, turning
    // "$${A}" into "${A}" and then into A's value.
    case Kind::Alias:
      return {};
  }
  return {};
}

Result<std::unique_ptr<yaml::Node>> parseExpanded(std::string_view data) {
  auto doc = yaml::parse(data);
  if (!doc) return doc.error();
  if (auto st = expandNode(**doc); !st) return st.error();
  return std::move(*doc);
}

}  // namespace feed
