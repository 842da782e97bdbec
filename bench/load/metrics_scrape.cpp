// Reading the service's trade histogram: see metrics_scrape.h.
#include "metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace feedload {
namespace {

// Scrapes a metrics page over a blocking loopback socket and works out a quantile of what was
// observed between two scrapes. A caller takes a port from freeLoopbackPort, fetches the page with
// httpGet before and after its window, parses both with tradeHistogram and passes the pair to
// quantileBetween. Both histograms must have the same bounds; the parser puts them in ascending
// order, which the quantile search relies on.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // 0 stays as the answer when one of the calls fails; pacedRun treats that as having no metrics
  // to read.
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::optional<std::string> httpGet(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // The second applies to each call, not to the whole exchange. The request asks for Connection:
  // close, so the body can be read to the end of the stream without parsing lengths.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr = loopback(port);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

std::optional<TradeHistogram> tradeHistogram(const std::string& metricsText) {
  const std::string family = "feed_trade_publish_seconds";
  std::map<double, std::uint64_t> byBound;
  TradeHistogram h;
  bool any = false;
  std::istringstream in(metricsText);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(family, 0) != 0) continue;
    // Label values may contain spaces, so the value is what follows the last one.
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    double value = std::strtod(line.c_str() + space + 1, nullptr);
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (name == family + "_bucket") {
      auto le = line.find("le=\"");
      if (le == std::string::npos) continue;
      std::string bound = line.substr(le + 4, line.find('"', le + 4) - le - 4);
      double b = bound == "+Inf" ? std::numeric_limits<double>::infinity()
                                 : std::strtod(bound.c_str(), nullptr);
      // Venues sharing a bound are added up: 10 and 5 at le 0.001 give 15, still a cumulative
      // count.
      byBound[b] += static_cast<std::uint64_t>(value);
      any = true;
    } else if (name == family + "_sum") {
      h.sumSeconds += value;
    } else if (name == family + "_count") {
      h.count += static_cast<std::uint64_t>(value);
    }
  }
  // A sum or count without buckets gives no quantile, so it counts as no histogram.
  if (!any) return std::nullopt;
  for (const auto& [b, n] : byBound) h.buckets.emplace_back(b, n);
  return h;
}

std::optional<double> quantileBetween(const TradeHistogram& before, const TradeHistogram& after,
                                      double q) {
  if (before.buckets.size() != after.buckets.size() || after.buckets.empty()) return std::nullopt;
  std::vector<double> cumulative;
  for (std::size_t i = 0; i < after.buckets.size(); ++i)
    cumulative.push_back(static_cast<double>(after.buckets[i].second - before.buckets[i].second));
  const double total = cumulative.back();
  if (total <= 0) return std::nullopt;
  // With bounds 0.001, 0.002 and +Inf, cumulative counts 10, 30, 40 and q 0.5, the rank is 20. It
  // falls in the second bucket, 10 of 20 in, which gives 0.0015.
  const double rank = q * total;
  double lower = 0, below = 0;
  for (std::size_t i = 0; i < cumulative.size(); ++i) {
    const double upper = after.buckets[i].first;
    if (cumulative[i] >= rank) {
      if (std::isinf(upper)) return lower;  // beyond the last bound: its value is all we know
      const double inBucket = cumulative[i] - below;
      return lower + (upper - lower) * (inBucket > 0 ? (rank - below) / inBucket : 1);
    }
    lower = upper;
    below = cumulative[i];
  }
  return lower;
}

}  // namespace feedload
