// Reading whole files and byte streams, with errors worded like the platform's: "open PATH:
// no such file or directory", "read PATH: is a directory".
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"

namespace feed {

// The system's text for an errno value, starting in lower case ("permission denied").
std::string osErrorText(int err);

// A source of bytes: fills buf with up to cap bytes and returns how many, 0 at the end.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

// Inputs read whole are capped, so a path such as /dev/zero fails instead of exhausting memory.
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

// Reads fd (not owned) until its end; errors read "read PATH: reason", and more than maxBytes
// in all gives "read PATH: larger than N bytes".
Reader fdReader(int fd, std::string path, std::size_t maxBytes = kMaxReadBytes);

// Everything r yields until its end; r's error is returned unchanged.
Result<std::string> readAll(const Reader& r);

// The whole file at path (relative paths from the working directory).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

}  // namespace feed
