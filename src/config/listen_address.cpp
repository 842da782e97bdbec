// Parsing a listen address: see listen_address.h.
#include "config/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace feed {

// Splits the text into host and port and checks the port first, so its errors win over the host's.
Result<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon, as an IPv6 host has its own: "[::1]:9102" splits into "[::1]" and "9102".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"no port"};
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);

  ListenAddress addr;
  if (port.empty()) return Error{"no port"};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // 65536 still fits an unsigned, hence the second test. Range comes before trailing text, so
  // "70000x" is reported as out of range.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > 65535))
    return Error{"port " + std::string(port) + " out of range"};
  if (ec != std::errc() || end != port.data() + port.size())
    return Error{"port " + std::string(port) + " is not a number"};
  addr.port = static_cast<std::uint16_t>(value);

  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // "[]" is not an empty host: it goes on to inet_pton and is refused.
  if (host.empty() && !bracketed) {
    addr.host = "0.0.0.0";
  } else if (host == "localhost" && !bracketed) {
    addr.host = "127.0.0.1";
  } else {
    addr.host = std::string(host);
    unsigned char buf[16];
    // Brackets alone choose the family, so "::1:9102" has its host "::1" tried as IPv4 and
    // refused.
    int family = bracketed ? AF_INET6 : AF_INET;
    if (inet_pton(family, addr.host.c_str(), buf) != 1)
      return Error{"host " + std::string(host) + " is not an IP address" +
                   (bracketed ? "" : " (IPv6 goes in brackets)")};
  }
  return addr;
}

}  // namespace feed
