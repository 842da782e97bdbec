// The process-wide line logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error, local time,
// whole lines only, so lines from several threads never interleave. Logging never blocks: while
// standard error does (or is full, when non-blocking), lines wait in memory for a writer thread
// (up to 1 MiB; past that they are dropped and a line says how many).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace feed::log {

// Writes one line (the prefix and line feed are added here).
void line(std::string_view message);

// Writes one line without the time prefix (the line feed is added here), through the same queue:
// for the few lines whose form is fixed without one.
void unstamped(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Waits up to limit for the lines still waiting to be written; false when some still are.
bool flush(std::chrono::milliseconds limit);

// Lines that never reached standard error since the start: dropped while it was blocked, or
// refused by it (a reader that went away).
std::uint64_t linesDropped();

// Tests capture lines (without the time prefix) instead of writing them; an empty function
// restores standard error.
using Capture = std::function<void(std::string_view message)>;
void setCaptureForTesting(Capture capture);

// Tests write to another descriptor than standard error.
void setDescriptorForTesting(int fd);

}  // namespace feed::log
