// Where an outgoing connection goes: the parts of a ws/wss/http/https URL that a dial needs, and
// the HTTP proxy (if any) that the standard proxy environment variables pick for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace feed::net {

// The parts of a request URL used to open a connection and to address the server.
struct Endpoint {
  bool secure = false;     // wss or https: TLS on top of TCP
  std::string host;        // as resolved and checked against the certificate; no IPv6 brackets
  std::string port;        // explicit, or 80 / 443 by scheme
  std::string hostHeader;  // Host header text: host as written, with the port only if written
  std::string target;      // path and query, "/" when empty
};

// Accepts ws, wss (websocket == false: http, https). Errors name what is wrong with the URL.
Result<Endpoint> parseEndpoint(std::string_view url, bool websocket);

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;
std::string processEnv(std::string_view name);

// The proxy URL text for a connection to host:port, empty for a direct connection.
// Rules (those of Go's net/http, which operators of such services expect):
// - secure connections use HTTPS_PROXY, others HTTP_PROXY; for each variable the upper-case
//   spelling is read first and the lower-case one only when the first is empty;
// - "localhost" and loopback addresses (127.0.0.0/8, ::1) never go through a proxy;
// - NO_PROXY (then no_proxy) is a comma-separated list of entries, compared without regard to
//   case: "*" (everything), an IP address, a CIDR block, a domain ("example.com" matches it and
//   its subdomains, ".example.com" and "*.example.com" only the subdomains), each of the host
//   forms optionally with ":port" to match only that port.
std::string proxyFor(bool secure, std::string_view host, std::string_view port,
                     const EnvLookup& env);

bool isLoopbackHost(std::string_view host);

struct ProxyUrl {
  std::string host;           // no IPv6 brackets
  std::string port;           // 80 when not given
  std::string authorization;  // Proxy-Authorization value from the URL's user info, or empty
};

// "http://user:pass@host:port" or plain "host:port" (taken as http). Only plain-HTTP proxies
// are supported; the error text never contains the credentials.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

}  // namespace feed::net
