// metrics_listen: the accepted address forms, the refused ones, and the configuration error
// that names the key.
#include "config/listen_address.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace feed {
namespace {

// A missing host means every IPv4 interface, localhost becomes the loopback address, and the
// brackets around an IPv6 host are not part of the result. Ports 0 and 65535 are the two ends of
// the range.
TEST(ListenAddressTest, Forms) {
  struct Case {
    std::string text, host;
    int port;
  } cases[] = {
      {"127.0.0.1:9102", "127.0.0.1", 9102},
      {":9102", "0.0.0.0", 9102},
      {"localhost:9102", "127.0.0.1", 9102},
      {"[::1]:9102", "::1", 9102},
      {"0.0.0.0:0", "0.0.0.0", 0},  // any free port
      {"127.0.0.1:65535", "127.0.0.1", 65535},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// The last colon separates the port, so ::1:9102 is refused for its unbracketed host ::1. Digits
// too many for any integer type still count as out of range, not as malformed. Host names other
// than localhost are refused, and brackets admit IPv6 only.
TEST(ListenAddressTest, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"9102", "no port"},
      {"127.0.0.1:", "no port"},
      {"127.0.0.1:65536", "port 65536 out of range"},
      {"127.0.0.1:99999999999999999999", "port 99999999999999999999 out of range"},
      {"127.0.0.1:-1", "port -1 is not a number"},
      {"127.0.0.1:91 02", "port 91 02 is not a number"},
      {"metrics.example:9102", "host metrics.example is not an IP address (IPv6 goes in brackets)"},
      {"::1:9102", "host ::1 is not an IP address (IPv6 goes in brackets)"},
      {"[127.0.0.1]:9102", "host 127.0.0.1 is not an IP address"},
      {"[]:9102", "host  is not an IP address"},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().text, c.error) << c.text;
  }
}

TEST(ListenAddressTest, ValidationNamesTheKey) {
  Config cfg;
  cfg.symbols = {"BTC-USD"};
  // One symbol and one venue mapping it make the rest of the configuration valid, so each result
  // below depends on metricsListen alone.
  cfg.venues = {VenueConfig{"coinbase", "", "", {{"BTC-USD", "BTC-USD"}}}};
  EXPECT_TRUE(validate(cfg).ok());  // empty: no server
  cfg.metricsListen = "127.0.0.1:9102";
  EXPECT_TRUE(validate(cfg).ok());
  cfg.metricsListen = "127.0.0.1";
  Status st = validate(cfg);
  ASSERT_FALSE(st.ok());
  // The parser's short reason, "no port", is wrapped with the key, the refused value and a hint.
  EXPECT_EQ(
      st.error().text,
      "`metrics_listen` \"127.0.0.1\": no port (want host:port, like 127.0.0.1:9102 or :9102)");
}

}  // namespace
}  // namespace feed
