// Proxy choice from the environment, proxy URLs, and the URL parts a dial uses.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace feed::net {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyForTest, VariableBySchemeUpperCaseFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool secure;
    std::string want;
  } cases[] = {
      {"secure uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}},
       true,
       "http://s:1"},
      {"plain uses HTTP_PROXY",
       {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}},
       false,
       "http://p:1"},
      {"secure ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, true, ""},
      {"plain ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}}, false, ""},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       true,
       "http://up:1"},
      {"lower case alone", {{"https_proxy", "http://low:1"}}, true, "http://low:1"},
      {"empty upper falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       false,
       "http://low:1"},
      {"nothing set", {}, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(c.secure, "fapi.binance.com", c.secure ? "443" : "80", envOf(c.env)), c.want)
        << c.name;
  }
}

TEST(ProxyForTest, LoopbackNeverProxied) {
  auto env = envOf({{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://proxy:3128"}});
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.5.6.7", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(proxyFor(true, host, "443", env), "") << host;
    EXPECT_EQ(proxyFor(false, host, "80", env), "") << host;
  }
  for (const char* host : {"128.0.0.1", "::2", "localhost.example.com", "10.0.0.1"}) {
    EXPECT_EQ(proxyFor(true, host, "443", env), "http://proxy:3128") << host;
  }
}

TEST(ProxyForTest, NoProxyForms) {
  struct Case {
    std::string noProxy, host, port;
    bool direct;
  } cases[] = {
      {"*", "ws-feed.exchange.coinbase.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"example.com:443", "api.example.com", "443", true},
      {"example.com:443", "api.example.com", "9443", false},
      {" other.org , EXAMPLE.com ", "Api.Example.Com", "443", true},
      {"other.org,,", "example.com", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.5", "192.168.1.5", "443", true},
      {"192.168.1.5:80", "192.168.1.5", "443", false},
      {"2001:db8::/32", "2001:db8::7", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"2001:db8::1", "2001:0db8:0:0::1", "443", true},
  };
  for (const auto& c : cases) {
    auto env = envOf({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(proxyFor(true, c.host, c.port, env).empty(), c.direct)
        << c.noProxy << " vs " << c.host << ":" << c.port;
  }
  // no_proxy is read when NO_PROXY is empty, and NO_PROXY wins when both are set.
  EXPECT_EQ(proxyFor(true, "a.example.com", "443",
                     envOf({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}})),
            "");
  EXPECT_EQ(proxyFor(true, "a.example.com", "443",
                     envOf({{"HTTPS_PROXY", "http://p:1"},
                            {"NO_PROXY", "other.org"},
                            {"no_proxy", "example.com"}})),
            "http://p:1");
}

TEST(ParseProxyUrlTest, FormsAndCredentials) {
  struct Case {
    std::string text, host, port, authorization;
  } cases[] = {
      {"http://user:p%40ss@proxy.local:3128", "proxy.local", "3128", "Basic dXNlcjpwQHNz"},
      {"http://proxy.local", "proxy.local", "80", ""},
      {"proxy.local:8080", "proxy.local", "8080", ""},
      {"127.0.0.1:3128", "127.0.0.1", "3128", ""},
      {"http://[fd00::1]:3128/", "fd00::1", "3128", ""},
  };
  for (const auto& c : cases) {
    auto p = parseProxyUrl(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->authorization, c.authorization) << c.text;
  }
}

TEST(ParseProxyUrlTest, RejectsOtherSchemesWithoutShowingSecrets) {
  for (const char* text : {"socks5://user:secret@proxy:1080", "https://user:secret@proxy:443",
                           "http://user:secret@"}) {
    auto p = parseProxyUrl(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().text.find("secret"), std::string::npos) << p.error().text;
  }
}

TEST(ParseEndpointTest, WebsocketAndHttpUrls) {
  struct Case {
    std::string url;
    bool websocket, secure;
    std::string host, port, hostHeader, target;
  } cases[] = {
      {"wss://fstream.binance.com/stream?streams=btcusdt@depth", true, true, "fstream.binance.com",
       "443", "fstream.binance.com", "/stream?streams=btcusdt@depth"},
      {"wss://ws-feed.exchange.coinbase.com", true, true, "ws-feed.exchange.coinbase.com", "443",
       "ws-feed.exchange.coinbase.com", "/"},
      {"ws://127.0.0.1:8080/hub", true, false, "127.0.0.1", "8080", "127.0.0.1:8080", "/hub"},
      {"ws://[::1]:9000?a=1", true, false, "::1", "9000", "[::1]:9000", "/?a=1"},
      {"https://fapi.binance.com/fapi/v1/depth?symbol=BTCUSDT&limit=1000", false, true,
       "fapi.binance.com", "443", "fapi.binance.com", "/fapi/v1/depth?symbol=BTCUSDT&limit=1000"},
      {"http://localhost/x#frag", false, false, "localhost", "80", "localhost", "/x"},
  };
  for (const auto& c : cases) {
    auto ep = parseEndpoint(c.url, c.websocket);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().text;
    EXPECT_EQ(ep->secure, c.secure) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
  for (auto [url, websocket] : {std::pair{"http://x/", true},
                                {"wss://x/", false},
                                {"ftp://x/", true},
                                {"ws:///path", true},
                                {"not a url", true}}) {
    EXPECT_FALSE(parseEndpoint(url, websocket)) << url;
  }
}

}  // namespace
}  // namespace feed::net
