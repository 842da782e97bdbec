// Compact JSON output for envelopes and frames, and the two-space re-layout the dry-run writer
// prints. Numbers take the ECMAScript shortest form and strings the HTML-safe escaping the hub
// expects; no library produces exactly that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace feed {

// Appends s as a JSON string: <, >, & and U+2028/U+2029 as \u escapes, control characters
// escaped (\b \f \n \r \t short, others \u00xx), each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Room formatJsonNumber needs at o.
inline constexpr std::size_t kMaxJsonNumber = 32;

// Writes d at o in the ECMAScript number form below and returns the end; nullptr (nothing
// written) when d is NaN or infinite.
char* formatJsonNumber(char* o, double d);

// The encoding error for a non-finite number: "json: unsupported value: NaN" (+Inf, -Inf).
Error unsupportedNumber(double d);

// Appends d in the ECMAScript number-to-string form: shortest round-trip digits, plain notation
// for 1e-6 <= |d| < 1e21, exponent notation otherwise (1.2e-7, 1e+21); both zeros as 0.
// Returns false, appending nothing, when d is NaN or infinite.
[[nodiscard]] bool appendJsonNumber(std::string& out, double d);

// Writes one JSON value into a caller-owned string, placing commas and colons. The caller
// writes members in the order they must appear. A non-finite number makes the writer fail; the
// first error is kept and reported by status().
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // The name of the next object member.
  void key(std::string_view name);

  void string(std::string_view s);
  void number(double d);
  void integer(std::int64_t v);
  void boolean(bool b);
  void null();
  // Already-encoded JSON text, inserted as is (empty text is written as null).
  void raw(std::string_view json);

  Status status() const;

 private:
  static constexpr int kMaxDepth = 64;

  void separate();
  void open(char c);
  void close(char c);

  std::string& out_;
  std::uint64_t hasItems_ = 0;  // bit per nesting level: a value was already written there
  int depth_ = 0;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Re-lays out JSON text with two spaces per level: every member and element on a line of its
// own, "key": value with one blank, empty [] and {} kept as they are, strings copied verbatim.
// The result is appended to out without a trailing line break. Fails on text that is not
// well-formed enough to lay out (unbalanced brackets, an unterminated string).
Status indentJson(std::string_view compact, std::string& out);

}  // namespace feed
