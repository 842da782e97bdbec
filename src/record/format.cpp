// Record lines: see format.h.
#include "record/format.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace feed::record {
namespace {

// Converts records to text lines and back. A line holds the receive time, venue, conn and kind,
// then whatever that kind needs, separated by single blanks. appendLine writes it with a closing
// newline, and parseLine takes it apart without one. Splitting stays exact because escaping and
// base64 keep newlines out of the fields and blanks out of all but the last. withoutCredentials
// and targetOf stand apart and cut URLs down.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// parseLine compares against these same words, so a change here needs the same change there.
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::text:
      return "text";
    case Kind::binary:
      return "binary";
    case Kind::rest:
      return "rest";
    case Kind::event:
      return "event";
  }
  return "text";
}

// The empty check comes first because an empty view may have a null data(), which memchr must not
// be given.
bool holds(std::string_view s, char c) {
  return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr;
}

// A token is a field with another one after it: its blanks become \s, an empty one is written as -
// and a real - as \- to keep the two apart. Without token, blanks stay as they are.
void appendEscaped(std::string_view s, bool token, std::string& out) {
  // Venue JSON holds none of these as raw bytes: one fast scan each, and the text goes whole.
  if (!token && !holds(s, '\\') && !holds(s, '\n') && !holds(s, '\r')) {
    out.append(s);
    return;
  }
  if (token && s.empty()) {
    out.push_back('-');
    return;
  }
  if (token && s == "-") {
    out.append("\\-");
    return;
  }
  // Start of the run not yet copied. For a, newline, b the escape at index 1 copies one character,
  // and plain becomes 2.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* esc = c == '\\'             ? "\\\\"
                      : c == '\n'           ? "\\n"
                      : c == '\r'           ? "\\r"
                      : (token && c == ' ') ? "\\s"
                                            : nullptr;
    if (!esc) continue;
    out.append(s.substr(plain, i - plain)).append(esc);
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

Status unescape(std::string_view s, bool token, std::string& out) {
  out.clear();
  // Only a bare - means empty; a real one arrives as \- and goes through the loop.
  if (token && s == "-") return {};
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return Error{"a backslash ends the field"};
    switch (s[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 's':
      case '-':
        // appendEscaped writes these two escapes in tokens only, so elsewhere they mark a damaged
        // line.
        if (!token) return Error{std::string("unknown escape \\") + s[i]};
        out.push_back(s[i] == 's' ? ' ' : '-');
        break;
      default:
        return Error{std::string("unknown escape \\") + s[i]};
    }
  }
  return {};
}

void appendBase64(std::string_view s, std::string& out) {
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from sign-extending over their neighbours.
    const auto n = (std::uint32_t(std::uint8_t(s[i])) << 16) |
                   (std::uint32_t(std::uint8_t(s[i + 1])) << 8) | std::uint8_t(s[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64[(n >> shift) & 63]);
  }
  if (const std::size_t left = s.size() - i; left > 0) {
    // One or two bytes are left, padded with zero bits. The single byte M (77) gives the indexes
    // 19 and 16, so TQ== comes out.
    std::uint32_t n = std::uint32_t(std::uint8_t(s[i])) << 16;
    if (left == 2) n |= std::uint32_t(std::uint8_t(s[i + 1])) << 8;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(left == 2 ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

Status decodeBase64(std::string_view s, std::string& out) {
  // Maps a character back to its index, with -1 for those outside the alphabet; built once, on the
  // first call.
  static const std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = std::int8_t(i);
    return v;
  }();
  out.clear();
  if (s.size() % 4 != 0) return Error{"base64 length is not a multiple of 4"};
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      // Padding counts only in the last two places of the last group; anywhere else = falls
      // through to the table and fails as -1.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      const auto v = values[static_cast<unsigned char>(c)];
      // The pad test refuses a letter after padding, as in TQ=A.
      if (v < 0 || pad > 0) return Error{"bad base64"};
      n = (n << 6) | std::uint32_t(v);
    }
    // Padding shifted n as well, so the bytes sit where a full group has them: TQ== leaves 77 in
    // the top byte, and pad 2 drops the other two.
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {};
}

// The next blank-separated field of rest, which loses it and its blank.
std::optional<std::string_view> field(std::string_view& rest) {
  // A field needs a blank after it. The last part of a line therefore never comes out here but
  // stays in rest, with its own blanks.
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto f = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  return f;
}

template <class Int>
bool parseInt(std::string_view s, Int& out) {
  // The whole text must be the number: 12x is refused, though out then already holds 12. A value
  // too large for Int fails through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
}

}  // namespace

void appendLine(const RecordView& r, std::string& out) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, r.recvNanos).ptr;
  out.append(num, end).push_back(' ');
  appendEscaped(r.venue, true, out);
  out.push_back(' ');
  appendEscaped(r.conn, true, out);
  out.push_back(' ');
  out.append(kindName(r.kind)).push_back(' ');
  switch (r.kind) {
    case Kind::text:
      appendEscaped(r.data, false, out);
      break;
    case Kind::binary:
      appendBase64(r.data, out);
      break;
    case Kind::rest:
      end = std::to_chars(num, num + sizeof num, r.status).ptr;
      out.append(num, end).push_back(' ');
      appendEscaped(r.name, true, out);
      out.push_back(' ');
      appendEscaped(r.retryAfter, true, out);
      out.push_back(' ');
      appendEscaped(r.data, false, out);
      break;
    case Kind::event:
      appendEscaped(r.name, true, out);
      out.push_back(' ');
      appendEscaped(r.data, false, out);
      break;
  }
  out.push_back('\n');
}

Status parseLine(std::string_view line, Record& r) {
  std::string_view rest = line;
  auto ns = field(rest);
  // Each step runs only if the one before found its field, so testing kind below covers all four.
  auto venue = ns ? field(rest) : std::nullopt;
  auto conn = venue ? field(rest) : std::nullopt;
  auto kind = conn ? field(rest) : std::nullopt;
  if (!kind) return Error{"fewer than five fields"};
  if (!parseInt(*ns, r.recvNanos)) return Error{"bad receive time"};
  if (auto st = unescape(*venue, true, r.venue); !st) return st;
  if (auto st = unescape(*conn, true, r.conn); !st) return st;
  // The caller may reuse r, and text and binary lines would otherwise keep these from an earlier
  // rest record. After an error r can be partly overwritten.
  r.status = 0;
  r.name.clear();
  r.retryAfter.clear();
  if (*kind == "text") {
    r.kind = Kind::text;
    return unescape(rest, false, r.data);
  }
  if (*kind == "binary") {
    r.kind = Kind::binary;
    return decodeBase64(rest, r.data);
  }
  if (*kind == "rest") {
    r.kind = Kind::rest;
    auto status = field(rest);
    auto target = status ? field(rest) : std::nullopt;
    auto retry = target ? field(rest) : std::nullopt;
    if (!retry) return Error{"a rest record needs status, target, retry-after and body"};
    if (!parseInt(*status, r.status)) return Error{"bad status"};
    if (auto st = unescape(*target, true, r.name); !st) return st;
    if (auto st = unescape(*retry, true, r.retryAfter); !st) return st;
    return unescape(rest, false, r.data);
  }
  if (*kind == "event") {
    r.kind = Kind::event;
    auto name = field(rest);
    if (!name) return Error{"an event record needs a name and a detail"};
    if (auto st = unescape(*name, true, r.name); !st) return st;
    return unescape(rest, false, r.data);
  }
  // Cut to 20 characters so that a damaged line cannot flood the message.
  return Error{"unknown kind " + std::string(kind->substr(0, 20))};
}

std::string withoutCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto hostStart = scheme + 3;
  // Stops the search at the path, query or fragment, so an @ in there is not taken for the end of
  // credentials.
  const auto authorityEnd = url.find_first_of("/?#", hostStart);
  const auto authority =
      url.substr(hostStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                   : authorityEnd - hostStart);
  // The last @ counts: a@b@h keeps only h.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out.append(url.substr(hostStart + at + 1));
  return out;
}

std::string targetOf(std::string_view url) {
  const auto scheme = url.find("://");
  // Skips the scheme's own slashes, which the search below would otherwise find first.
  const auto from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto start = url.find_first_of("/?", from);
  if (start == std::string_view::npos) return "/";
  // Without a # the count becomes npos - start, which substr clips to the end of the URL.
  auto target = url.substr(start, url.find('#', start) - start);
  // A query straight after the host gets a path in front: ?x=1 becomes /?x=1.
  return target.front() == '?' ? "/" + std::string(target) : std::string(target);
}

}  // namespace feed::record
