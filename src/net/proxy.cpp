// URL parts for dialling and the choice of HTTP proxy from the environment: see proxy.h.
#include "net/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util/text.h"

namespace feed::net {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// An IP address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form), so that both families compare
// and match CIDR blocks the same way.
struct Ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(stripBrackets(text));
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopbackIp(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kV6Loopback;
}

// "10.0.0.0/8", "fd00::/8"; nullopt when the entry is not a CIDR block.
std::optional<std::pair<Ip, int>> parseCidr(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(entry.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bitsText = entry.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  return std::pair{*ip, ip->v4 ? bits + 96 : bits};
}

bool cidrContains(const Ip& net, int bits, const Ip& ip) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when the text has no port part.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(0, close + 1), s.substr(close + 2)};
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

bool noProxyMatches(std::string_view noProxy, const std::string& host, std::string_view port) {
  const auto hostIp = parseIp(host);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = parseCidr(entry)) {
      if (hostIp && cidrContains(cidr->first, cidr->second, *hostIp)) return true;
      continue;
    }
    std::string_view entryHost = entry, entryPort;
    if (auto hp = splitHostPort(entry)) {
      if (hp->first.empty()) continue;
      entryHost = hp->first;
      entryPort = hp->second;
    }
    entryHost = stripBrackets(entryHost);
    const bool portOk = entryPort.empty() || entryPort == port;
    if (auto ip = parseIp(entryHost)) {
      if (hostIp && hostIp->b == ip->b && portOk) return true;
      continue;
    }
    if (entryHost.empty()) continue;
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    const bool matchExact = entryHost.front() != '.';
    // Appended rather than "." + std::string(...): GCC 12 at -O3 warns (-Wrestrict, falsely)
    // about the insert that operator+ makes of it.
    std::string suffix(matchExact ? "." : "");
    suffix.append(entryHost);
    bool hit = host.ends_with(suffix) || (matchExact && host == entryHost);
    if (hit && portOk) return true;
  }
  return false;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view url, bool websocket) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error{"malformed URL " + quote(url) + ": " + parsed.error().message()};
  const urls::url_view& u = *parsed;
  Endpoint ep;
  switch (u.scheme_id()) {
    case urls::scheme::ws:
    case urls::scheme::wss:
      if (!websocket) return Error{"unsupported protocol scheme " + quote(u.scheme())};
      ep.secure = u.scheme_id() == urls::scheme::wss;
      break;
    case urls::scheme::http:
    case urls::scheme::https:
      if (websocket) return Error{"unsupported protocol scheme " + quote(u.scheme())};
      ep.secure = u.scheme_id() == urls::scheme::https;
      break;
    default:
      return Error{"unsupported protocol scheme " + quote(u.scheme())};
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return Error{"malformed URL " + quote(url) + ": no host"};
  ep.port = u.port().empty() ? (ep.secure ? "443" : "80") : std::string(u.port());
  ep.hostHeader = u.encoded_host_and_port();
  ep.target = u.encoded_target();
  if (ep.target.empty() || ep.target.front() != '/') ep.target.insert(0, "/");
  return ep;
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto ip = parseIp(host);
  return ip && isLoopbackIp(*ip);
}

std::string proxyFor(bool secure, std::string_view host, std::string_view port,
                     const EnvLookup& env) {
  auto either = [&](std::string_view upper, std::string_view lowerName) {
    std::string v = env(upper);
    return v.empty() ? env(lowerName) : v;
  };
  std::string proxy =
      secure ? either("HTTPS_PROXY", "https_proxy") : either("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string h = lower(stripBrackets(trim(host)));
  if (h.empty()) return proxy;
  if (isLoopbackHost(h)) return {};
  if (noProxyMatches(either("NO_PROXY", "no_proxy"), h, port)) return {};
  return proxy;
}

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
  auto isProxyScheme = [](const urls::url_view& u) {
    return u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::https ||
           u.scheme() == "socks5";
  };
  // A bare "host:port" either fails to parse or parses with the host as its scheme.
  auto parsed = urls::parse_uri(text);
  std::string withScheme;
  if (!parsed || !isProxyScheme(*parsed)) {
    withScheme = "http://" + std::string(text);
    if (auto again = urls::parse_uri(withScheme)) parsed = again;
  }
  if (!parsed) return Error{"invalid proxy URL: " + parsed.error().message()};
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http)
    return Error{"unsupported proxy scheme " + quote(u.scheme()) + " (only http proxies)"};
  ProxyUrl p;
  p.host = u.host_address();
  if (p.host.empty()) return Error{"invalid proxy URL: no host"};
  p.port = u.port().empty() ? "80" : std::string(u.port());
  if (u.has_userinfo()) p.authorization = "Basic " + base64(u.user() + ":" + u.password());
  return p;
}

}  // namespace feed::net
