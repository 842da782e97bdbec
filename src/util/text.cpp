// Text forms: see text.h.
#include "util/text.h"

#include <fmt/format.h>

namespace feed {
namespace {

// Characters a terminal would not show as a glyph: controls, format characters, separators
// other than the ASCII blank, private use and non-characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xa0 || c == 0xad) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f)) return false;
  if ((c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;
  // The mask drops the plane and the lowest bit, so this catches the last two code points of every
  // plane, such as U+FFFE and U+1FFFF.
  if ((c >= 0xfff9 && c <= 0xfffb) || (c & 0xfffe) == 0xfffe) return false;
  if (c >= 0xf0000) return false;
  return true;
}

}  // namespace

// i must be below s.size(), as the first byte is read unchecked. On a return of 0, cp may be unset
// or hold a partial value, so callers test the length first.
int decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  // The smallest code point that needs this length; anything below it is an overlong form. The
  // bytes C0 80 decode to 0, below 0x80, and are refused.
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + static_cast<size_t>(len) > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + static_cast<size_t>(k));
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a broken lead byte survives: E2 41 gives \xe2A.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, static_cast<size_t>(n)));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xffff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

// The first bad character sends the whole text to quote, not just the rest. Quotes and backslashes
// are printable, so they alone leave the text unchanged.
std::string printableOrQuoted(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = decodeUtf8(s, i, cp);
    if (n == 0 || !printable(cp)) return quote(s);
    i += static_cast<size_t>(n);
  }
  return std::string(s);
}

// Items are not quoted: one that contains a blank reads as two.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace feed
