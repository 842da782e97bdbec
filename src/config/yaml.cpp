// The YAML node tree built from libfyaml's event stream, tag resolution for plain scalars and
// decoding of the tree into fields. libfyaml is used here only.
#include "config/yaml.h"

#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "config/yaml_prescan.h"
#include "util/text.h"

// Exported by libfyaml 0.7 and declared by later headers, but missing from 0.7's: the way to
// read the errors a diagnostic object collected.
extern "C" fy_diag_error* fy_diag_errors_iterate(fy_diag* diag, void** prevp);

namespace feed::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- plain scalar resolution (YAML 1.2 core schema, with the common 1.1 leftovers) ----

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isNullText(std::string_view s) { return oneOf(s, {"", "~", "null", "Null", "NULL"}); }
bool isTrueText(std::string_view s) { return oneOf(s, {"true", "True", "TRUE"}); }
bool isFalseText(std::string_view s) { return oneOf(s, {"false", "False", "FALSE"}); }

enum class IntParse { kOk, kNotInt, kOverflow };

// An integer with an optional sign and an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal); underscores between digits are ignored. Values up to 2^64-1 count as integers (kOk
// with overflow reported separately for int64).
IntParse parseIntText(std::string_view text, std::int64_t& out, bool& fitsInt64) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '_') s.push_back(c);
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16, v.remove_prefix(2);
  } else if (v.size() >= 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8, v.remove_prefix(2);
  } else if (v.size() >= 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2, v.remove_prefix(2);
  } else if (v.size() >= 2 && v[0] == '0') {
    base = 8, v.remove_prefix(1);
  }
  if (v.empty()) return IntParse::kNotInt;
  unsigned long long mag = 0;
  bool overflow = false;
  for (char c : v) {
    int d;
    if (isDigit(c))
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return IntParse::kNotInt;
    if (d >= base) return IntParse::kNotInt;
    if (mag > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) /
                  static_cast<unsigned>(base))
      overflow = true;
    else
      mag = mag * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (overflow) return IntParse::kOverflow;
  constexpr unsigned long long kMaxPos = std::numeric_limits<std::int64_t>::max();
  if (neg) {
    if (mag > kMaxPos + 1) return IntParse::kOverflow;
    fitsInt64 = true;
    out = mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(mag);
  } else {
    fitsInt64 = mag <= kMaxPos;
    out = fitsInt64 ? static_cast<std::int64_t>(mag) : 0;
  }
  return IntParse::kOk;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < n && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

bool parseFloatText(std::string_view text, double& out) {
  if (oneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (oneOf(text, {"-.inf", "-.Inf", "-.INF"})) {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (oneOf(text, {".nan", ".NaN", ".NAN"})) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string s;
  for (char c : text)
    if (c != '_') s.push_back(c);
  if (!looksLikeFloat(s)) return false;
  std::string_view v = s;
  if (v[0] == '+') v.remove_prefix(1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

// Reads n digits (at least min) from s at i.
bool digits(std::string_view s, size_t& i, size_t min, size_t max, int& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && i - start < max && isDigit(s[i])) value = value * 10 + (s[i++] - '0');
  return i - start >= min;
}

// YYYY-M-D, optionally followed by [Tt ]H:M:S(.frac) and, with T, a zone (Z or +HH:MM); a
// blank-separated time takes no zone.
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  int y, mo, d;
  if (!digits(s, i, 4, 4, y) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digits(s, i, 1, 2, mo) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digits(s, i, 1, 2, d)) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int h, mi, sec;
  if (!digits(s, i, 1, 2, h) || i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 1, 2, mi) || i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 1, 2, sec)) return false;
  if (h > 23 || mi > 59 || sec > 60) return false;
  if (i < s.size() && s[i] == '.') {
    int frac;
    ++i;
    if (!digits(s, i, 1, 9, frac)) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
    int zh, zm;
    if (!digits(s, i, 2, 2, zh) || i >= s.size() || s[i++] != ':') return false;
    if (!digits(s, i, 2, 2, zm)) return false;
    return i == s.size();
  }
  return false;
}

// The 1.1 booleans, accepted only when a plain scalar is decoded into a boolean field.
bool legacyBool(std::string_view s, bool& out) {
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out = true;
    return true;
  }
  if (oneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    out = false;
    return true;
  }
  return false;
}

// A value as shown inside an error: in backquotes when it prints as is, else %q-quoted, and cut
// short when long. The error stays on one line whatever the value holds.
std::string shown(std::string_view v) {
  constexpr size_t kMax = 60;
  bool cut = v.size() > kMax;
  if (cut) v = v.substr(0, kMax);
  std::string q = quote(v);
  bool plain = q.size() == v.size() + 2 && v.find('`') == std::string_view::npos;
  std::string out = plain ? "`" + std::string(v) + "`" : q;
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

std::string shortForm(std::string_view fullTag) {
  if (fullTag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix)
    return "!!" + std::string(fullTag.substr(kCoreTagPrefix.size()));
  return std::string(fullTag);
}

// ---- building the tree from libfyaml events ----

std::string tokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* p = fy_token_get_text(t, &len);
  return p ? std::string(p, len) : std::string();
}

int tokenLine(fy_token* t) {
  if (!t) return 0;
  const fy_mark* m = fy_token_start_mark(t);
  return m ? m->line + 1 : 0;
}

// Errors stay on one line: libfyaml's texts are short, but never trust that.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Released after the parser: the collected errors hold tokens of its input, freed by the reset.
struct DiagDeleter {
  void operator()(fy_diag* d) const {
    fy_diag_reset_error(d);
    fy_diag_unref(d);
  }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

struct Frame {
  Node* node;
  std::unordered_map<std::string, int> keyLines;  // mappings: scalar keys seen, with lines
};

class Builder {
 public:
  Builder(std::string_view input, fy_parser* parser, fy_diag* diag, const std::string* diagText)
      : input_(input), parser_(parser), diag_(diag), diagText_(diagText) {}

  Result<std::unique_ptr<Node>> run() {
    for (;;) {
      fy_event* ev = fy_parser_parse(parser_);
      if (!ev) return endOfEvents();
      Status st = onEvent(ev);
      fy_parser_event_free(parser_, ev);
      if (!st) {
        drain();
        return st.error();
      }
      if (done_) {
        if (!endMarked_) endMarked_ = nextIsDocumentStart();
        drain();
        return std::move(doc_);
      }
    }
  }

  // True once the first document is known to end before the end of the input: at "..." or at
  // the "---" of a second document, not merely where the input runs out.
  bool endMarked() const { return endMarked_; }

 private:
  bool nextIsDocumentStart() {
    fy_event* ev = fy_parser_parse(parser_);
    if (!ev) return false;
    bool start = ev->type == FYET_DOCUMENT_START;
    fy_parser_event_free(parser_, ev);
    return start;
  }

  // libfyaml 0.7 leaks its internal stacks when a parser is destroyed in mid-stream, so the
  // rest of the input is parsed (and dropped) before it goes. Later documents are not read for
  // anything else: their errors do not matter.
  void drain() {
    while (fy_event* ev = fy_parser_parse(parser_)) fy_parser_event_free(parser_, ev);
  }

  // The first error libfyaml collected, with its line; failing that (a failure that names no
  // place in the input), the first line it printed.
  Error parserError() {
    void* iter = nullptr;
    if (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter); e && e->msg) {
      if (e->line > 0) return Error{fmt::format("yaml: line {}: {}", e->line, oneLine(e->msg))};
      return Error{"yaml: " + oneLine(e->msg)};
    }
    std::string_view text = *diagText_;
    constexpr std::string_view kTag = ": error: ";
    size_t at = text.find(kTag);
    if (at == std::string_view::npos) {
      std::string first(text.substr(0, text.find('\n')));
      return Error{first.empty() ? "yaml: invalid document" : "yaml: " + oneLine(first)};
    }
    size_t end = text.find('\n', at);
    std::string msg(text.substr(at + kTag.size(),
                                end == std::string_view::npos ? end : end - at - kTag.size()));
    // The position: the two numbers before the message, ":LINE:COLUMN".
    std::string_view pos = text.substr(0, at);
    size_t colSep = pos.rfind(':');
    size_t lineSep = colSep == std::string_view::npos || colSep == 0 ? std::string_view::npos
                                                                     : pos.rfind(':', colSep - 1);
    int line = 0;
    if (lineSep != std::string_view::npos) {
      std::string_view digits = pos.substr(lineSep + 1, colSep - lineSep - 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
      if (ec != std::errc() || p != digits.data() + digits.size()) line = 0;
    }
    if (line > 0) return Error{fmt::format("yaml: line {}: {}", line, oneLine(msg))};
    return Error{"yaml: " + oneLine(msg)};
  }

  Result<std::unique_ptr<Node>> endOfEvents() {
    if (fy_parser_get_stream_error(parser_)) return parserError();
    if (!doc_) return Error{"EOF"};
    return Error{"yaml: unexpected end of input"};
  }

  Status onEvent(fy_event* ev) {
    int line = 0;
    if (const fy_mark* m = fy_event_start_mark(ev)) line = m->line + 1;
    if (line <= 0)
      line =
          std::max(tokenLine(fy_event_get_tag_token(ev)), tokenLine(fy_event_get_anchor_token(ev)));
    if (line <= 0) line = lastLine_;
    lastLine_ = line;

    switch (ev->type) {
      case FYET_DOCUMENT_START: {
        doc_ = std::make_unique<Node>();
        doc_->kind = Kind::Document;
        doc_->line = line;
        stack_.push_back(Frame{doc_.get(), {}});
        return {};
      }
      case FYET_DOCUMENT_END:
        stack_.clear();
        done_ = true;
        endMarked_ = !ev->document_end.implicit;
        return {};
      case FYET_SCALAR: {
        auto n = newNode(Kind::Scalar, ev, line);
        n->value = tokenText(ev->scalar.value);
        switch (fy_token_scalar_style(ev->scalar.value)) {
          case FYSS_SINGLE_QUOTED:
            n->style |= kSingleQuoted;
            break;
          case FYSS_DOUBLE_QUOTED:
            n->style |= kDoubleQuoted;
            break;
          case FYSS_LITERAL:
            n->style |= kLiteral;
            break;
          case FYSS_FOLDED:
            n->style |= kFolded;
            break;
          default:
            break;
        }
        if (n->style & (kLiteral | kFolded)) n->line = blockHeaderLine(ev, n->line);
        return add(std::move(n), false);
      }
      case FYET_ALIAS: {
        auto n = std::make_unique<Node>();
        n->kind = Kind::Alias;
        n->line = line;
        n->value = tokenText(ev->alias.anchor);
        auto it = anchors_.find(n->value);
        if (it == anchors_.end())
          return Error{
              fmt::format("yaml: line {}: unknown anchor {} referenced", line, quote(n->value))};
        n->target = it->second;
        return add(std::move(n), false);
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        bool seq = ev->type == FYET_SEQUENCE_START;
        auto n = newNode(seq ? Kind::Sequence : Kind::Mapping, ev, line);
        if (fy_event_get_node_style(ev) == FYNS_FLOW) n->style |= kFlow;
        if (stack_.size() > static_cast<size_t>(kMaxDepth))
          return Error{
              fmt::format("yaml: line {}: nesting deeper than {} levels", line, kMaxDepth)};
        return add(std::move(n), true);
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (stack_.size() < 2) return Error{"yaml: unbalanced collection end"};
        Node* closed = stack_.back().node;
        stack_.pop_back();
        registerAnchor(closed);
        return afterChild(closed);
      }
      default:
        return {};
    }
  }

  // libfyaml marks a block scalar where its content starts; the node starts at its "|" or ">"
  // header, the last line before the content that is not blank.
  int blockHeaderLine(fy_event* ev, int contentLine) const {
    const fy_mark* m = fy_event_start_mark(ev);
    if (!m || m->input_pos > input_.size()) return contentLine;
    if (m->input_pos == 0) return contentLine;
    size_t pos = input_.rfind('\n', m->input_pos - 1);
    size_t lineStart = pos == std::string_view::npos ? 0 : pos + 1;
    std::string_view before = input_.substr(lineStart, m->input_pos - lineStart);
    if (before.find_first_not_of(" \t") != std::string_view::npos)
      return contentLine;  // on the header
    int line = contentLine;
    while (pos != std::string_view::npos && pos > 0) {
      size_t start = input_.rfind('\n', pos - 1);
      size_t from = start == std::string_view::npos ? 0 : start + 1;
      std::string_view prev = input_.substr(from, pos - from);
      --line;
      if (prev.find_first_not_of(" \t\r") != std::string_view::npos) return std::max(line, 1);
      if (start == std::string_view::npos) break;
      pos = start;
    }
    return contentLine;
  }

  std::unique_ptr<Node> newNode(Kind kind, fy_event* ev, int line) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->line = line;
    n->anchor = tokenText(fy_event_get_anchor_token(ev));
    if (fy_token* tag = fy_event_get_tag_token(ev)) {
      std::string full = tokenText(tag);
      n->style |= kTagged;
      // The non-specific tag "!" marks a scalar as text.
      n->tag = full == "!" ? (kind == Kind::Scalar ? "!!str" : "") : shortForm(full);
    }
    return n;
  }

  // Appends n to the open collection; a collection becomes the new open one.
  Status add(std::unique_ptr<Node> n, bool open) {
    if (stack_.empty()) return Error{"yaml: node outside a document"};
    Node* raw = n.get();
    stack_.back().node->children.push_back(std::move(n));
    if (open) {
      stack_.push_back(Frame{raw, {}});
      return {};
    }
    registerAnchor(raw);
    return afterChild(raw);
  }

  void registerAnchor(Node* n) {
    // Registered once complete, so an alias can never point at its own ancestor.
    if (!n->anchor.empty()) anchors_[n->anchor] = n;
  }

  // Rejects a key already present in the enclosing mapping.
  Status afterChild(Node* child) {
    Frame& parent = stack_.back();
    if (parent.node->kind != Kind::Mapping || parent.node->children.size() % 2 == 0) return {};
    const Node& key = deref(*child);
    if (key.kind != Kind::Scalar) return {};
    auto [it, inserted] = parent.keyLines.emplace(key.value, child->line);
    if (!inserted)
      return Error{fmt::format("yaml: line {}: mapping key {} already defined at line {}",
                               child->line, quote(key.value), it->second)};
    return {};
  }

  std::string_view input_;
  fy_parser* parser_;
  fy_diag* diag_;
  const std::string* diagText_;
  std::unique_ptr<Node> doc_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node*> anchors_;
  int lastLine_ = 1;
  bool done_ = false;
  bool endMarked_ = false;
};

long lineAt(std::string_view data, size_t at) {
  return std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
}

Error invalidUtf8(std::string_view data, size_t at) {
  return Error{fmt::format("yaml: line {}: invalid UTF-8 byte 0x{:02x}", lineAt(data, at),
                           static_cast<unsigned char>(data[at]))};
}

Error tabBeforeIndicator(std::string_view data, size_t at) {
  return Error{fmt::format("yaml: line {}: tab before a block indicator (indent with spaces)",
                           lineAt(data, at))};
}

void collectDiag(fy_diag*, void* user, const char* buf, size_t len) {
  auto* text = static_cast<std::string*>(user);
  if (text->size() < 4096) text->append(buf, std::min<size_t>(len, 4096));
}

}  // namespace

std::string resolvePlainTag(std::string_view text) {
  if (isNullText(text)) return "!!null";
  if (isTrueText(text) || isFalseText(text)) return "!!bool";
  char c = text[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return "!!str";
  if (isDigit(c) && isTimestamp(text)) return "!!timestamp";
  std::int64_t iv;
  bool fits;
  if (parseIntText(text, iv, fits) == IntParse::kOk) return "!!int";
  double dv;
  if (parseFloatText(text, dv)) return "!!float";
  return "!!str";
}

std::string Node::shortTag() const {
  switch (kind) {
    case Kind::Alias:
      return target ? target->shortTag() : "";
    case Kind::Document:
      return "";
    case Kind::Sequence:
      return tag.empty() ? "!!seq" : tag;
    case Kind::Mapping:
      return tag.empty() ? "!!map" : tag;
    case Kind::Scalar:
      break;
  }
  if (!tag.empty()) return tag;
  if (style & (kDoubleQuoted | kSingleQuoted | kLiteral | kFolded)) return "!!str";
  return resolvePlainTag(value);
}

bool Node::isNull() const {
  const Node& n = deref(*this);
  return n.kind == Kind::Scalar && n.shortTag() == "!!null";
}

const Node& deref(const Node& n) {
  if (n.kind == Kind::Alias && n.target) return deref(*n.target);
  if (n.kind == Kind::Document && !n.children.empty()) return deref(*n.children.front());
  return n;
}

namespace {

// Parses data, which must be valid UTF-8. With wholeDocument, the first document must visibly
// end within data ("..." or a next "---"); otherwise the result is nullptr.
Result<std::unique_ptr<Node>> parseValid(std::string_view data, bool wholeDocument) {
  std::string diagText;
  fy_diag_cfg dc;
  fy_diag_cfg_default(&dc);
  // Nothing goes to stderr. Errors at a place in the input are collected, not printed: printing
  // draws the offending lines with markers, and libfyaml 0.7 overruns its own stack buffer
  // doing so for some long lines. The few failures without a place land in diagText.
  dc.fp = nullptr;
  dc.output_fn = collectDiag;
  dc.user = &diagText;
  dc.colorize = false;
  dc.show_type = false;
  dc.show_module = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dc));
  if (!diag) return Error{"yaml: cannot create the parser"};
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  // Sloppy flow indentation: a flow list or map may continue, and close, at any column (say a
  // "]" back at column 0), as the other YAML readers of this ecosystem allow.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_JSON_NONE | FYPCF_SLOPPY_FLOW_INDENTATION);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return Error{"yaml: cannot create the parser"};
  if (fy_parser_set_string(parser.get(), data.data(), data.size()) != 0)
    return Error{"yaml: cannot read the input"};
  Builder builder(data, parser.get(), diag.get(), &diagText);
  auto doc = builder.run();
  if (wholeDocument && (!doc || !builder.endMarked())) return std::unique_ptr<Node>();
  return doc;
}

}  // namespace

Result<std::unique_ptr<Node>> parse(std::string_view data) {
  if (data.empty()) return Error{"EOF"};
  size_t badByte = firstInvalidUtf8(data);
  size_t badTab = firstTabBeforeIndicator(data.substr(0, badByte));
  size_t bad = std::min(badByte, badTab);
  if (bad == std::string_view::npos) return parseValid(data, false);
  // YAML text is UTF-8, and libfyaml 0.7 can loop forever on some invalid sequences (a
  // directive followed by a stray byte), so they never reach it, nor does a tab it would
  // mishandle. Only the first document counts, though: the whole lines before the bad one are
  // parsed alone, and stand for the file when the first document ends among them. Those lines
  // are the same bytes as in the file, so its first document reads the same.
  size_t newline = data.rfind('\n', bad);
  size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
  if (lineStart > 0) {
    auto doc = parseValid(data.substr(0, lineStart), true);
    if (doc && *doc) return doc;
  }
  return bad == badTab ? tabBeforeIndicator(data, bad) : invalidUtf8(data, bad);
}

// ---- decoding ----

Error typeError(const Node& n, std::string_view what) {
  const Node& node = deref(n);
  if (node.kind == Kind::Scalar) {
    const std::string& text = node.written.empty() ? node.value : node.written;
    return Error{fmt::format("yaml: line {}: cannot decode {} {} as {}", node.line, node.shortTag(),
                             shown(text), what)};
  }
  return Error{
      fmt::format("yaml: line {}: cannot decode {} as {}", node.line, node.shortTag(), what)};
}

Status decodeNode(const Node& n, std::string& out) {
  const Node& node = deref(n);
  if (node.kind != Kind::Scalar) return typeError(node, "a text");
  if (node.isNull()) return {};
  out = node.value;
  return {};
}

Status decodeNode(const Node& n, std::int64_t& out) {
  const Node& node = deref(n);
  if (node.kind != Kind::Scalar) return typeError(node, "an integer");
  std::string tag = node.shortTag();
  if (tag == "!!null") return {};
  std::int64_t v;
  bool fits = false;
  if (tag != "!!int" || parseIntText(node.value, v, fits) != IntParse::kOk || !fits)
    return typeError(node, "an integer");
  out = v;
  return {};
}

Status decodeNode(const Node& n, double& out) {
  const Node& node = deref(n);
  if (node.kind != Kind::Scalar) return typeError(node, "a number");
  std::string tag = node.shortTag();
  if (tag == "!!null") return {};
  if (tag == "!!float") {
    double v;
    if (!parseFloatText(node.value, v)) return typeError(node, "a number");
    out = v;
    return {};
  }
  if (tag == "!!int") {
    std::int64_t v;
    bool fits = false;
    if (parseIntText(node.value, v, fits) != IntParse::kOk) return typeError(node, "a number");
    if (fits) {
      out = static_cast<double>(v);
    } else {
      double d;  // between 2^63 and 2^64: still a number, read as decimal or prefixed text
      if (!parseFloatText(node.value, d)) return typeError(node, "a number");
      out = d;
    }
    return {};
  }
  return typeError(node, "a number");
}

Status decodeNode(const Node& n, bool& out) {
  const Node& node = deref(n);
  if (node.kind != Kind::Scalar) return typeError(node, "a boolean");
  std::string tag = node.shortTag();
  if (tag == "!!null") return {};
  if (tag == "!!bool" && (isTrueText(node.value) || isFalseText(node.value))) {
    out = isTrueText(node.value);
    return {};
  }
  bool v;
  bool quotedOrBlock = node.style & (kDoubleQuoted | kSingleQuoted | kLiteral | kFolded);
  if (tag == "!!str" && node.tag.empty() && !quotedOrBlock && legacyBool(node.value, v)) {
    out = v;
    return {};
  }
  return typeError(node, "a boolean");
}

namespace {

// A plain "<<" key (or one tagged !!merge); a quoted "<<" is an ordinary key.
bool isMergeKey(const Node& key) {
  constexpr unsigned kQuotedOrBlock = kDoubleQuoted | kSingleQuoted | kLiteral | kFolded;
  return key.kind == Kind::Scalar && key.value == "<<" && !(key.style & kQuotedOrBlock) &&
         (key.tag.empty() || key.tag == "!!merge");
}

// The mappings a merge key's value names, in order: one mapping, or a list of mappings.
Status mergeSources(const Node& value, std::vector<const Node*>& out) {
  const Node& v = deref(value);
  auto wrong = [](const Node& at) {
    return Error{fmt::format(
        "yaml: line {}: map merge requires map or sequence of maps as the value", at.line)};
  };
  if (v.kind == Kind::Mapping) {
    out.push_back(&v);
    return {};
  }
  if (v.kind != Kind::Sequence) return wrong(v);
  for (const auto& item : v.children) {
    const Node& m = deref(*item);
    if (m.kind != Kind::Mapping) return wrong(m);
    out.push_back(&m);
  }
  return {};
}

}  // namespace

Status forEachEntry(const Node& n, const EntryFn& fn) {
  const Node& node = deref(n);
  if (node.isNull()) return {};
  if (node.kind != Kind::Mapping) return typeError(node, "a mapping");
  // The mapping's own entries, then each merged mapping's in turn (depth first, in list order):
  // the first entry seen for a key wins. A mapping reached twice has nothing new to give, which
  // also keeps shared merges from multiplying the work.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<const Node*> visited;
  std::vector<const Node*> pending{&node};
  std::vector<const Node*> sources;
  while (!pending.empty()) {
    const Node& m = *pending.back();
    pending.pop_back();
    if (!visited.insert(&m).second) continue;
    sources.clear();
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      if (isMergeKey(*m.children[i])) {
        if (auto st = mergeSources(*m.children[i + 1], sources); !st) return st;
        continue;
      }
      const Node& key = deref(*m.children[i]);
      std::string_view text = key.kind == Kind::Scalar ? std::string_view(key.value) : "";
      if (key.kind == Kind::Scalar && !seen.insert(text).second) continue;
      if (auto st = fn(text, key, *m.children[i + 1]); !st) return st;
    }
    pending.insert(pending.end(), sources.rbegin(), sources.rend());
  }
  return {};
}

Status decodeNode(const Node& n, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> m;
  Status st = forEachEntry(n, [&](std::string_view, const Node& key, const Node& value) -> Status {
    std::string k, v;
    if (auto s = decodeNode(key, k); !s) return s;
    if (auto s = decodeNode(value, v); !s) return s;
    m[std::move(k)] = std::move(v);
    return {};
  });
  if (!st) return st;
  out = std::move(m);
  return {};
}

}  // namespace feed::yaml
