// The process-wide line logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, local time,
// whole lines only, so lines from several threads never interleave. Logging never blocks: while
// standard error does, lines wait in memory (up to 1 MiB; past that they are dropped and a line
// says how many).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace feed::log {

// Writes one line (the prefix and line feed are added here).
void line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Waits up to limit for the lines still waiting to be written; false when some still are.
bool flush(std::chrono::milliseconds limit);

// Tests capture lines (without the time prefix) instead of writing them; an empty function
// restores standard error.
using Capture = std::function<void(std::string_view message)>;
void setCaptureForTesting(Capture capture);

// Tests write to another descriptor than standard error.
void setDescriptorForTesting(int fd);

}  // namespace feed::log
