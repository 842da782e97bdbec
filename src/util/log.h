// The process-wide line logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, local time,
// one write per line so lines from several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace feed::log {

// Writes one line (the prefix and line feed are added here).
void line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines (without the time prefix) instead of writing them; an empty function
// restores standard error.
using Capture = std::function<void(std::string_view message)>;
void setCaptureForTesting(Capture capture);

}  // namespace feed::log
