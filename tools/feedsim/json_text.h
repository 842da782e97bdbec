// Small helpers for writing the simulator's JSON by hand: quoting, fixed-point decimals and
// RFC 3339 time stamps with nanoseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace feedsim {

// s as a JSON string literal.
std::string jsonString(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// value / 10^decimals as plain decimal text: fixedText(12345, 2) == "123.45".
std::string fixedText(std::int64_t value, int decimals);

// Nanoseconds since the Unix epoch as "2024-08-08T12:00:00.123456789Z".
std::string rfc3339Nanos(std::int64_t nanos);

// A djb2-style hash, stable across runs, for deriving per-symbol seeds.
std::uint64_t stableHash(std::string_view s);

}  // namespace feedsim
