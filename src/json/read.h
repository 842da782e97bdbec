// Reading venue and hub JSON with simdjson's On-Demand API: only the members a record names are
// converted, every other value is merely checked for well-formedness, so an odd value nobody
// reads (a number beyond 64 bits or beyond double) never costs a message. Include only from
// decoder .cpp files: it brings in simdjson.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace feed::json {

namespace od = simdjson::ondemand;

// The outcome of reading one member: a value of the wrong JSON type fails the record that names
// it; text that is not JSON fails the whole message.
enum class Got { ok, wrongType, malformed };

// One decoder's reusable state: the parser and a buffer for text that needs padding or repair.
// The document it opens, and every string view taken from it, die at the next open. Both keep
// their size from message to message, but not one grown for an outsized message: the next text
// that needs less than half of it finds them sized afresh, so one message of many megabytes does
// not pin its memory for the rest of the connection.
class Reader {
 public:
  // Buffers sized for up to this many bytes of text are kept whatever comes next.
  static constexpr std::size_t kKeptCapacity = 1u << 20;

  // Opens text as a document. Text whose capacity leaves no room for simdjson's padding is
  // copied once; text with invalid UTF-8 is read again with each bad byte as U+FFFD (stage one
  // refuses such text as a whole, while one odd byte in a string must not cost a message).
  simdjson::error_code open(std::string_view text, std::size_t capacity, od::document& doc);
  simdjson::error_code open(std::string& text, od::document& doc) {
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
      text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return open(text, text.capacity(), doc);
  }

  // What the buffers are sized for, in bytes: the larger of the parser's capacity and that of the
  // buffer for copies.
  std::size_t capacity() const noexcept {
    return std::max(parser_.capacity(), scratch_.capacity());
  }

 private:
  od::parser parser_;
  std::string scratch_;
};

// Checks that one value is well-formed JSON, converting nothing. The value is used up: a scalar
// left in place is stepped over by the next member or element.
simdjson::error_code skip(od::value v);

// Checks v like skip() and sets out to its text exactly as received, blanks around it left out:
// for values passed on without being converted. out points into the text the document reads.
// (simdjson's own raw_json() walks a container by its brackets alone, checking nothing inside.)
simdjson::error_code rawValue(od::value v, std::string_view& out);

// Hands every member of obj to fn(key, value), which must consume the value (read it or skip
// it) and returns its Got. Stops at the first malformed member; a wrong type goes on, so a
// later repetition or a later malformed member still counts. Returns ok or malformed.
template <class Fn>
Got forEachMember(od::object obj, Fn&& fn);

// The document's root as an object: wrongType when it is of another kind (well-formed or not).
Got rootObject(od::document& doc, od::object& obj);
// After the root has been read: anything but blanks left is malformed.
inline Got finish(od::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? Got::ok : Got::malformed;
}

// Member readers. JSON null leaves out unchanged; any other type is wrongType. A text points
// into the document's text (or the parser's buffers, where it held escapes): it dies with
// either, at the next open at the latest. text() is inline, as it runs for every cell of every
// row, and integer() for every ID: a call would pass the value and the result through memory.
inline Got text(od::value v, std::string_view& out);
inline Got integer(od::value v, std::int64_t& out);
Got boolean(od::value v, bool& out);

// A number token (trailing blanks allowed) in JSON's grammar; its range does not matter.
bool numberToken(std::string_view token);

// Where the first JSON value of text ends (leading blanks included), found without checking
// the value: the caller parses text up to there and never reads what follows. A value left
// open ends with the text.
std::size_t firstValueEnd(std::string_view text);

// Each byte that is not part of valid UTF-8 becomes U+FFFD; out holds the result.
void repairUtf8(std::string_view in, std::string& out);

// ---- Inline and template definitions ----

// The text of a string that holds no escape, read where it stands: it already is the text it
// names, since stage one refused the whole document for invalid UTF-8 or a raw control
// character. from points just past the opening quote; the scan stops at the closing one, which
// stage one has also seen, or at the first escape (false: leave it to the unescaper).
inline bool plainString(const char* from, const char* limit, std::string_view& out) {
  for (const char* p = from; p != limit; ++p) {
    if (*p == '"') {
      out = std::string_view(from, static_cast<std::size_t>(p - from));
      return true;
    }
    if (*p == '\\') return false;
  }
  return false;
}

// A member's key when it holds no escape, read in place; false when it must be unescaped.
inline bool plainKey(od::field& f, std::string_view& out) {
  const char* const from = f.key().raw();
  for (const char* p = from;; ++p) {  // no limit: stage one has seen the key closed
    if (*p == '"') {
      out = std::string_view(from, static_cast<std::size_t>(p - from));
      return true;
    }
    if (*p == '\\') return false;
  }
}

// text() for a string with an escape, and for the other types.
Got escapedText(od::value v, std::string_view& out);
// A value that a reader could not convert: ok for null, wrongType for another type, malformed
// for text that is not JSON.
Got nullOrWrong(od::value v);

// Venue texts hardly ever hold an escape: such a string is taken in place, without the copy
// into the parser's string buffer that unescaping makes.
inline Got text(od::value v, std::string_view& out) {
  if (const std::string_view token = v.raw_json_token(); !token.empty() && token[0] == '"') {
    std::string_view plain;
    if (plainString(token.data() + 1, token.data() + token.size(), plain) &&
        v.get_raw_json_string().error() == simdjson::SUCCESS) {
      out = plain;
      return Got::ok;
    }
  }
  return escapedText(v, out);
}

inline Got integer(od::value v, std::int64_t& out) {
  if (v.get_int64().get(out) == simdjson::SUCCESS) return Got::ok;
  return nullOrWrong(v);
}

template <class Fn>
Got forEachMember(od::object obj, Fn&& fn) {
  for (auto member : obj) {
    if (member.error()) return Got::malformed;
    // The field is used where it stands: copied out, it was read back through memory before
    // its parts had been stored, which stalls for every member.
    od::field&& f = std::move(member).value_unsafe();
    std::string_view key;
    if (!plainKey(f, key) && f.unescaped_key().get(key)) return Got::malformed;
    Got g = fn(key, f.value());
    if (g == Got::malformed) return g;
  }
  return Got::ok;
}

}  // namespace feed::json
