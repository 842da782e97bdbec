// Captures the logger's lines (without their time prefix) for as long as it lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace feed::test {

struct LogCapture {
  LogCapture() {
    log::setCaptureForTesting([this](std::string_view m) { lines.emplace_back(m); });
  }
  ~LogCapture() { log::setCaptureForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;
};

}  // namespace feed::test
