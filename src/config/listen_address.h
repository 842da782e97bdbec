// The address a local server listens on, as written in the configuration: "127.0.0.1:9102",
// "[::1]:9102", "localhost:9102", or ":9102" for every IPv4 interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace feed {

struct ListenAddress {
  std::string host;        // an IP address literal, without brackets
  std::uint16_t port = 0;  // 0: any free port
};

// The error says what is wrong ("no port", "port 70000 out of range", ...), without the text.
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace feed
