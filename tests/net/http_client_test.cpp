// The HTTP GET client against loopback servers: statuses and bodies, Retry-After, the time limit
// covering the body, cancellation, TLS, and both ways through a proxy.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include "net_test_server.h"

namespace feed::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServerOptions;
using test::HttpTestServer;
using test::IoRunner;
using Clock = std::chrono::steady_clock;

struct Got {
  bool ok = false;
  HttpResponse res;
  std::string error;
  Clock::duration took{};
};

Got get(std::string url, std::chrono::milliseconds limit,
        std::optional<std::string> proxy = std::nullopt, CancelPtr ctx = nullptr,
        std::chrono::milliseconds cancelAfter = 0ms, BodyFor bodyFor = BodyFor::anyStatus) {
  if (!ctx) ctx = CancelContext::makeRoot();
  Got out;
  IoRunner io;
  io.spawn([&]() -> boost::asio::awaitable<void> {
    auto start = Clock::now();
    auto r = co_await httpGet(*ctx, url, limit, proxy, bodyFor);
    out.took = Clock::now() - start;
    out.ok = r.ok();
    if (r)
      out.res = std::move(*r);
    else
      out.error = r.error().text;
  });
  if (cancelAfter.count() > 0) {
    io.spawn([&]() -> boost::asio::awaitable<void> {
      co_await test::sleepFor(cancelAfter);
      ctx->cancel();
    });
  }
  EXPECT_TRUE(io.run()) << "did not finish";
  return out;
}

TEST(HttpClientTest, StatusBodyAndRetryAfter) {
  const std::string depth =
      R"({"lastUpdateId":1027024,"bids":[["4.00000000","431.00000000"]],"asks":[]})";
  HttpTestServer ok({.body = depth});
  auto g = get(ok.url("/fapi/v1/depth?symbol=BTCUSDT&limit=1000"), 10s);
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.res.status, 200);
  EXPECT_EQ(g.res.body, depth);
  EXPECT_EQ(g.res.retryAfter, "");
  EXPECT_EQ(ok.target(), "/fapi/v1/depth?symbol=BTCUSDT&limit=1000");

  // Any status is an answer, not an error; throttling answers say when to come back.
  for (int status : {429, 418}) {
    HttpTestServer limited(
        {.status = status, .body = R"({"code":-1003})", .headers = {{"Retry-After", "37"}}});
    auto r = get(limited.url("/x"), 10s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.status, status);
    EXPECT_EQ(r.res.retryAfter, "37");
    EXPECT_EQ(r.res.body, R"({"code":-1003})");
  }
}

TEST(HttpClientTest, LimitCoversTheBody) {
  HttpTestServer stalling({.stallBody = true});  // sends the head at once, never the body
  auto g = get(stalling.url("/depth"), 300ms);
  ASSERT_FALSE(g.ok);
  EXPECT_EQ(g.error,
            "Get \"" + stalling.url("/depth") + "\": read response: time limit of 300ms exceeded");
  EXPECT_GE(g.took, 300ms);
  EXPECT_LT(g.took, 5s);
}

// An error answer is decided on its head: a body that never comes costs neither the time limit
// nor the Retry-After. A 200 answer is still read to its end.
TEST(HttpClientTest, ErrorAnswersNeedNoBodyWhenOnlyTheOkBodyIsWanted) {
  HttpTestServer limited({.status = 429, .headers = {{"Retry-After", "6"}}, .stallBody = true});
  auto r = get(limited.url("/depth"), 10s, std::nullopt, nullptr, 0ms, BodyFor::status200);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.status, 429);
  EXPECT_EQ(r.res.retryAfter, "6");
  EXPECT_EQ(r.res.body, "");
  EXPECT_LT(r.took, 5s);

  HttpTestServer stalling({.stallBody = true});
  auto ok = get(stalling.url("/depth"), 300ms, std::nullopt, nullptr, 0ms, BodyFor::status200);
  ASSERT_FALSE(ok.ok);
  EXPECT_EQ(ok.error,
            "Get \"" + stalling.url("/depth") + "\": read response: time limit of 300ms exceeded");
}

TEST(HttpClientTest, CancellationEndsTheRequest) {
  HttpTestServer stalling({.stallBody = true});
  auto g = get(stalling.url("/depth"), 10s, std::nullopt, nullptr, 100ms);
  ASSERT_FALSE(g.ok);
  EXPECT_EQ(g.error, "Get \"" + stalling.url("/depth") + "\": read response: context canceled");
  EXPECT_LT(g.took, 5s);
}

TEST(HttpClientTest, ConnectionFailureNamesTheStep) {
  int port;
  {
    HttpTestServer gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto g = get(url, 5s);
  ASSERT_FALSE(g.ok);
  EXPECT_EQ(g.error, "Get \"" + url + "\": connect: Connection refused");
}

TEST(HttpClientTest, HttpsAndProxies) {
  auto pki = test::makeTestPki("DNS:localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", pki.caFile);
  HttpTestServer secure({.certFile = pki.certFile, .keyFile = pki.keyFile, .body = "secret depth"});
  test::ProxyTestServer proxy;
  const std::string proxyUrl = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());

  auto direct = get(secure.url("/a", "localhost"), 10s);
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_EQ(direct.res.body, "secret depth");

  // HTTPS goes through a CONNECT tunnel, end to end encrypted.
  auto tunnelled = get(secure.url("/b", "localhost"), 10s, proxyUrl);
  ASSERT_TRUE(tunnelled.ok) << tunnelled.error;
  EXPECT_EQ(tunnelled.res.body, "secret depth");
  EXPECT_EQ(proxy.targets().back(), "localhost:" + std::to_string(secure.port()));
  EXPECT_EQ(proxy.lastAuthorization(), "Basic dTpw");

  // Plain HTTP is handed to the proxy in absolute form.
  auto forwarded = get("http://localhost:1/plain?q=1", 10s, proxyUrl);
  ASSERT_TRUE(forwarded.ok) << forwarded.error;
  EXPECT_EQ(forwarded.res.body, "from proxy");
  EXPECT_EQ(proxy.targets().back(), "http://localhost:1/plain?q=1");
  EXPECT_EQ(proxy.lastAuthorization(), "Basic dTpw");

  // A password in the request URL never reaches an error text.
  auto refused = get("https://user:hunter2@127.0.0.1:1/x", 5s);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.find("hunter2"), std::string::npos) << refused.error;
}

}  // namespace
}  // namespace feed::net
