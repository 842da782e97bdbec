// Tables of YAML texts decoded into a Config, each case either an exact error or a check of what
// was decoded.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "config/config.h"

namespace feed::test {

struct DecodeCase {
  std::string yaml;
  std::string wantError;  // empty: success, then check()
  std::function<bool(const Config&)> check;
};

// Stops at the first case that should decode and does not.
void expectDecodeCases(std::span<const DecodeCase> cases);

}  // namespace feed::test
