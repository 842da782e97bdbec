// ${...} references in configuration values: environment variables (${NAME}, ${NAME:-default}),
// file contents (${file:path}) and $$ for a literal dollar. Expansion runs on the parsed tree, so
// keys, comments and non-text values are never touched and an expanded value is never parsed
// as YAML.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/yaml.h"
#include "util/file.h"
#include "util/result.h"

namespace feed {

// True when s contains "${" or "$$".
bool hasReference(std::string_view raw);

// Expands the references of one text, left to right; produced text is never scanned again.
Result<std::string> expand(std::string_view s);

// The value of one reference; ref is the text between "${" and "}".
Result<std::string> resolve(std::string_view ref);

// One or more ASCII letters, digits and underscores, not starting with a digit.
bool validName(std::string_view s);

// Expands every text scalar at or below node, in place; keys and aliases are left alone. A plain
// scalar loses its tag, so its new text is typed afresh when decoded. The text as written stays
// in the node for error messages. Errors read "config line N: ...".
Status expandNode(yaml::Node& node);

// Parses the first document of data and expands it.
Result<std::unique_ptr<yaml::Node>> parseExpanded(std::string_view data);

// Parses, expands and decodes data into out (any type with a yaml::decodeNode overload). On
// error out keeps the values it had.
template <class T>
Status decode(std::string_view data, T& out) {
  auto doc = parseExpanded(data);
  if (!doc) return doc.error();
  using yaml::decodeNode;
  return decodeNode(**doc, out);
}

// Reads r to its end (its error returned unchanged), then decodes.
template <class T>
Status decodeReader(const Reader& r, T& out) {
  auto data = readAll(r);
  if (!data) return data.error();
  return decode(*data, out);
}

}  // namespace feed
