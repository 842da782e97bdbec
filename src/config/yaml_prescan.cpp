// The checks that run before libfyaml sees a configuration's text: see yaml_prescan.h.
#include "config/yaml_prescan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace feed::yaml {
namespace {

// Whether the run of blanks from the tab at i ends at a block indicator, or at a NUL.
bool tabRunEndsAtIndicator(std::string_view data, size_t i) {
  size_t end = data.find_first_not_of(" \t", i);
  if (end == std::string_view::npos) return false;
  char c = data[end];
  bool entry =
      c == '-' && (end + 1 == data.size() || static_cast<unsigned char>(data[end + 1]) <= ' ' ||
                   static_cast<unsigned char>(data[end + 1]) >= 0x7f);
  return entry || c == '?' || c == ':' || c == '|' || c == '>' || c == '\0';
}

// The first such tab from `from` on, wherever it stands, or npos.
size_t firstTabBeforeIndicatorFrom(std::string_view data, size_t from) {
  for (size_t i = data.find('\t', from); i != std::string_view::npos; i = data.find('\t', i + 1)) {
    if (tabRunEndsAtIndicator(data, i)) return i;
    i = data.find_first_not_of(" \t", i);  // the run's later tabs end at the same byte
    if (i == std::string_view::npos) break;
  }
  return std::string_view::npos;
}

// Follows the tokens line by line just far enough to tell where comments and quoted scalars are
// (see firstTabBeforeIndicator).
class TabScan {
 public:
  explicit TabScan(std::string_view data) : d_(data) {
    // A byte order mark, a NUL, YAML 1.1's line breaks (NEL, LS, PS): from the line that holds
    // the first of them, libfyaml may see other lines than this scan.
    size_t odd = npos;
    for (std::string_view s :
         {std::string_view("\xEF\xBB\xBF"), std::string_view("\0", 1), std::string_view("\xC2\x85"),
          std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")})
      odd = std::min(odd, d_.find(s));
    certainEnd_ = odd == npos ? d_.size() : d_.rfind('\n', odd) + 1;  // npos + 1 is 0
  }

  size_t run() {
    while (i_ < d_.size()) {
      if (i_ >= certainEnd_) return counted(i_);
      if (auto found = line()) return *found;
    }
    return npos;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  enum class At {
    token,  // between tokens
    plain,  // in a plain scalar
    node,   // right after a quoted scalar, a flow collection or an alias
  };

  // From `from` on every tab counts.
  size_t counted(size_t from) const { return firstTabBeforeIndicatorFrom(d_, from); }

  bool blankAt(size_t k) const { return k < d_.size() && (d_[k] == ' ' || d_[k] == '\t'); }
  bool breakOrEndAt(size_t k) const { return k >= d_.size() || d_[k] == '\n' || d_[k] == '\r'; }
  static bool flowIndicator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  }
  // Whether the '-', '?' or ':' at k is an indicator rather than the start of a plain scalar
  // (or, for ':', part of one).
  bool indicatorAt(size_t k) const {
    return blankAt(k + 1) || breakOrEndAt(k + 1) ||
           (flow_ > 0 && d_[k] == ':' && flowIndicator(d_[k + 1]));
  }

  // The block collection's indentation that a node starting at k on this line belongs to, when
  // this line tells it for sure; -1 when it does not.
  int columnOf(size_t k) const {
    if (k == npos || flow_ > 0 || afterProperty_ || k > firstOddByte_) return -1;
    return static_cast<int>(k - lineStart_);
  }

  // One line from i_; leaves i_ at the next line's start. A value is the scan's answer.
  std::optional<size_t> line() {
    lineStart_ = i_;
    const size_t eol = std::min(d_.find_first_of("\r\n", i_), d_.size());
    size_t next = eol;
    if (next < d_.size()) next += d_.compare(next, 2, "\r\n") == 0 ? 2 : 1;
    const size_t first = std::min(d_.find_first_not_of(' ', i_), eol);
    const int indent = static_cast<int>(first - i_);
    const size_t content = std::min(d_.find_first_not_of(" \t", i_), eol);
    const bool tabbed = d_.substr(i_, content - i_).find('\t') != npos;

    if (content == eol) {  // a blank line: its tabs end at the line break
      if (tabbed && (block_ || state_ == At::plain)) return counted(i_);
      i_ = next;
      return std::nullopt;
    }
    if (block_) {  // the content of a block scalar, or the line after it
      // A tab past the content's indentation is text; before it, it is not told.
      if (first != content && (blockIndent_ < 0 || indent < blockIndent_)) return counted(i_);
      if (indent > blockParent_) {
        if (blockIndent_ < 0) blockIndent_ = indent;
        if (indent < blockIndent_) return counted(i_);
        i_ = next;
        return std::nullopt;
      }
      block_ = false;
    } else if (state_ == At::plain) {  // the plain scalar of the line before ends here, or not
      const char c = d_[first];
      const bool ends =
          first == content &&
          (flow_ > 0 ? flowIndicator(c) || c == '#' || (c == ':' && indicatorAt(first))
                     : plainParent_ >= 0 && indent <= plainParent_);
      if (!ends) return counted(i_);
    }
    state_ = At::token;
    keyStart_ = npos;
    parent_ = -1;
    afterProperty_ = false;
    firstOddByte_ = eol;
    for (size_t k = i_; k < eol; ++k) {
      if (d_[k] == '\t' || static_cast<unsigned char>(d_[k]) >= 0x80) {
        firstOddByte_ = k;
        break;
      }
    }
    if (auto found = tokens(eol)) return found;
    if (state_ == At::plain) plainParent_ = parent_;
    i_ = next;
    return std::nullopt;
  }

  // The tokens of the line from i_ to eol.
  std::optional<size_t> tokens(size_t eol) {
    size_t k = i_;
    while (k < eol) {
      const char c = d_[k];
      if (c == ' ') {
        ++k;
        continue;
      }
      if (c == '\t') {
        if (tabRunEndsAtIndicator(d_, k)) return k;
        k = std::min(d_.find_first_not_of(" \t", k), eol);
        continue;
      }
      const bool comment = c == '#' && (k == lineStart_ || blankAt(k - 1));
      if (comment) {
        // A comment ends a plain scalar; a line break ends the comment.
        if (state_ == At::plain) state_ = At::token;
        break;
      }
      if (state_ == At::plain) {
        if (c == ':' && indicatorAt(k)) {
          parent_ = columnOf(keyStart_);
          state_ = At::token;
          ++k;
        } else if (flow_ > 0 && flowIndicator(c)) {
          state_ = At::token;  // the indicator is taken below
        } else {
          ++k;
        }
        continue;
      }
      if (state_ == At::node) {
        if (c == ':' && (indicatorAt(k) || flow_ > 0)) {  // a flow key may be followed at once
          if (indicatorAt(k)) parent_ = columnOf(keyStart_);
          state_ = At::token;
          ++k;
          continue;
        }
        if (flow_ == 0 || !flowIndicator(c)) return counted(k);
        state_ = At::token;
      }
      auto after = token(k, eol);
      if (!after) return counted(k);
      k = *after;
      if (block_) break;  // the rest of the header line is blanks and a comment
    }
    return std::nullopt;
  }

  // The token that starts at k: where the scan goes on, or nullopt where it cannot tell.
  std::optional<size_t> token(size_t k, size_t eol) {
    const char c = d_[k];
    const bool marker = k == lineStart_ &&
                        (d_.compare(k, 3, "---") == 0 || d_.compare(k, 3, "...") == 0) &&
                        (blankAt(k + 3) || breakOrEndAt(k + 3));
    if (marker) {
      if (flow_ > 0) return std::nullopt;
      afterProperty_ = true;  // what follows on the line is the document's root
      return k + 3;
    }
    switch (c) {
      case '"':
      case '\'': {
        size_t close = closingQuote(k, eol);
        if (close == npos) return std::nullopt;  // it goes on to the next line
        keyStart_ = k;
        state_ = At::node;
        return close + 1;
      }
      case '[':
      case '{':
        ++flow_;
        return k + 1;
      case ']':
      case '}':
        if (flow_ == 0) return std::nullopt;
        --flow_;
        keyStart_ = npos;
        state_ = At::node;
        return k + 1;
      case ',':
        if (flow_ == 0) return std::nullopt;
        return k + 1;
      case '-':
      case '?':
      case ':':
        if (indicatorAt(k)) {
          if (c == '-' && flow_ > 0) return std::nullopt;
          parent_ = columnOf(k);
          return k + 1;
        }
        if (flow_ > 0 && flowIndicator(d_[k + 1])) return std::nullopt;
        break;  // a plain scalar
      case '|':
      case '>':
        return blockHeader(k, eol);
      case '&':
      case '!':
      case '*': {
        // An anchor, a tag or an alias, up to a blank or a flow indicator; a name with quotes
        // or other punctuation in it is not worth telling apart.
        size_t end = k + 1;
        while (end < eol && !blankAt(end) && !flowIndicator(d_[end])) {
          if (std::strchr("\"'#<>", d_[end]) != nullptr) return std::nullopt;
          ++end;
        }
        if (c == '*') {
          keyStart_ = npos;
          state_ = At::node;
        } else {
          afterProperty_ = true;
        }
        return end;
      }
      case '#':  // not after a blank: no comment
      case '%':  // a directive
      case '@':  // reserved
      case '`':
        return std::nullopt;
      default:
        break;
    }
    keyStart_ = k;
    state_ = At::plain;
    return k + 1;
  }

  // Where the quoted scalar opened at k closes on this line, or npos.
  size_t closingQuote(size_t k, size_t eol) const {
    const char q = d_[k];
    for (size_t i = k + 1; i < eol; ++i) {
      if (q == '"' && d_[i] == '\\') {
        ++i;  // an escape, \" among them; at the line's end it escapes the line break
      } else if (d_[i] == q) {
        if (q == '\'' && i + 1 < eol && d_[i + 1] == '\'') {
          ++i;  // '' is a quote inside the text
          continue;
        }
        return i;
      }
    }
    return npos;
  }

  // A block scalar's header ("|", ">-", "|+ # note"): the lines below are its content as long
  // as they are indented deeper than the collection it belongs to.
  std::optional<size_t> blockHeader(size_t k, size_t eol) {
    if (flow_ > 0 || parent_ < 0) return std::nullopt;
    size_t i = k + 1;
    while (i < eol && (d_[i] == '+' || d_[i] == '-')) ++i;  // an indentation digit: not told
    const size_t afterHeader = i;
    while (i < eol && (d_[i] == ' ' || d_[i] == '\t')) {
      if (d_[i] == '\t' && tabRunEndsAtIndicator(d_, i)) return std::nullopt;
      ++i;
    }
    if (i < eol && (d_[i] != '#' || i == afterHeader)) return std::nullopt;
    block_ = true;
    blockParent_ = parent_;
    blockIndent_ = -1;
    return eol;
  }

  std::string_view d_;
  size_t certainEnd_;  // the scan is sure of its reading up to here
  size_t i_ = 0;
  int flow_ = 0;  // open flow collections
  At state_ = At::token;
  int plainParent_ = -1;  // a plain scalar open at a line's end: its collection's indentation
  bool block_ = false;    // in a block scalar's content
  int blockParent_ = 0;   // ... belonging to the collection of this indentation
  int blockIndent_ = -1;  // ... indented this deep (-1: not seen yet)
  // The line in progress.
  size_t lineStart_ = 0;
  size_t firstOddByte_ = 0;     // its first tab or non-ASCII byte: columns after it are not told
  size_t keyStart_ = npos;      // where the last scalar started, should it be a key
  int parent_ = -1;             // the indentation of the collection the next node belongs to
  bool afterProperty_ = false;  // a tag, anchor or document marker came: columns not told
};

}  // namespace

size_t firstInvalidUtf8(std::string_view data) {
  for (size_t i = 0; i < data.size();) {
    char32_t cp;
    int n = decodeUtf8(data, i, cp);
    if (n == 0) return i;
    i += static_cast<size_t>(n);
  }
  return std::string_view::npos;
}

size_t firstTabBeforeIndicator(std::string_view data) { return TabScan(data).run(); }

}  // namespace feed::yaml
