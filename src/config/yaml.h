// A YAML document as a plain node tree (kinds, styles, tags, lines), and decoding of that tree
// into our records. The parser behind it stays in yaml.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace feed::yaml {

enum class Kind { Document, Sequence, Mapping, Scalar, Alias };

// Style flags; a plain scalar or a block collection has none.
enum Style : unsigned {
  kTagged = 1u << 0,
  kDoubleQuoted = 1u << 1,
  kSingleQuoted = 1u << 2,
  kLiteral = 1u << 3,
  kFolded = 1u << 4,
  kFlow = 1u << 5,
};

// Nesting beyond this is refused at parse time, so walking a tree never exhausts the stack.
inline constexpr int kMaxDepth = 1000;

struct Node {
  Kind kind = Kind::Scalar;
  unsigned style = 0;
  // The explicit tag in short form ("!!int", "!custom"); empty when none was written or it has
  // been cleared, in which case shortTag() resolves the tag from the text.
  std::string tag;
  std::string value;  // a scalar's text; an alias's anchor name
  // A scalar whose references were expanded: its text as written in the file. Errors show this
  // instead of value, which may hold a secret read from the environment or a file.
  std::string written;
  std::string anchor;  // the anchor defined on this node, if any
  int line = 1;        // 1-based line where the node starts
  // A document: its root. A sequence: its items. A mapping: key, value, key, value...
  std::vector<std::unique_ptr<Node>> children;
  const Node* target = nullptr;  // an alias: the anchored node (owned elsewhere in the tree)

  // "!!str", "!!int", "!!float", "!!bool", "!!null", "!!timestamp", "!!seq", "!!map" or the
  // explicit tag. Quoted and block scalars are "!!str"; plain ones resolve from their text.
  std::string shortTag() const;
  bool isNull() const;  // a scalar resolving to !!null (also through an alias)
};

// Parses the first document of data; later documents are not looked at beyond where the first
// one ends. Empty input (no document at all) fails with "EOF"; syntax errors read
// "yaml: line N: ...". A key repeated within one mapping is rejected.
Result<std::unique_ptr<Node>> parse(std::string_view data);

// The tag a plain scalar with this text resolves to.
std::string resolvePlainTag(std::string_view text);

// Decoding into fields. A null node leaves a scalar field unchanged and makes a list or map
// empty; type mismatches fail with "yaml: line N: cannot decode ... as ...".
Status decodeNode(const Node& n, std::string& out);
Status decodeNode(const Node& n, std::int64_t& out);
Status decodeNode(const Node& n, double& out);
Status decodeNode(const Node& n, bool& out);
Status decodeNode(const Node& n, std::map<std::string, std::string>& out);

// The key and value of each entry of a mapping, in order, with aliases followed; a null node is
// an empty mapping. Keys that are not scalars are passed with an empty text and their node.
// Merge keys ("<<: *defaults", or a list of such mappings) are applied as YAML 1.1 defines
// them: the mapping's own keys come first and win, then the keys of the merged mappings that
// are still missing, an earlier mapping in the list winning over a later one; merged mappings
// may merge in turn. A merged entry is passed with its own nodes, so errors name its line.
using EntryFn = std::function<Status(std::string_view key, const Node& keyNode, const Node& value)>;
Status forEachEntry(const Node& n, const EntryFn& fn);

// A list of records or values; each item decodes into a default-constructed element.
template <class T>
Status decodeNode(const Node& n, std::vector<T>& out);

// The node an alias stands for (the node itself otherwise); a document gives its root.
const Node& deref(const Node& n);

// "yaml: line N: cannot decode <tag> `<value>` as <what>"; an expanded value is shown as written.
Error typeError(const Node& n, std::string_view what);

template <class T>
Status decodeNode(const Node& n, std::vector<T>& out) {
  const Node& node = deref(n);
  if (node.isNull()) {
    out.clear();
    return {};
  }
  if (node.kind != Kind::Sequence) return typeError(node, "a list");
  std::vector<T> items;
  items.reserve(node.children.size());
  for (const auto& child : node.children) {
    T item{};
    if (auto st = decodeNode(*child, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace feed::yaml
