// Text forms used by log lines and error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace feed {

// A double-quoted text with escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and each
// invalid UTF-8 byte as \xNN, other non-printable characters as \uXXXX (\UXXXXXXXX above the
// BMP); printable Unicode as is. Used for names and values quoted in messages.
std::string quote(std::string_view s);

// Text from outside (a peer's reason, a connection id, a payload) for a log line: unchanged when
// every character is printable, so the usual case reads as sent; quote(s) otherwise, so a line
// break, an escape sequence or invalid UTF-8 can neither split nor forge a line.
std::string printableOrQuoted(std::string_view s);

// A list as its elements between square brackets, separated by single blanks: "[a b c]".
std::string listText(const std::vector<std::string>& items);

inline std::string_view boolText(bool b) { return b ? "true" : "false"; }

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid: overlong, surrogate,
// beyond U+10FFFF or truncated) and stores the code point.
int decodeUtf8(std::string_view s, size_t i, char32_t& cp);

}  // namespace feed
