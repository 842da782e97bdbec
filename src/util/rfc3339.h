// RFC 3339 date-times ("2021-04-17T16:43:37.123456Z", "...+02:00") to Unix nanoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace feed {

// nullopt unless s is exactly date "T" time [fraction] zone, with valid fields. Fractions keep
// up to nine digits (further digits are read and dropped); zones are "Z" or "+hh:mm"/"-hh:mm".
std::optional<std::int64_t> parseRfc3339(std::string_view s);

}  // namespace feed
