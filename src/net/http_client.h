// One-shot HTTP GET (http and https) under a cancellation context and one time limit covering the
// whole request, body included; same proxy and TLS rules as the websocket client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace feed::net {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string
      retryAfter;  // the Retry-After header as sent (429 and 418 answers carry it), or empty
};

inline constexpr std::size_t kMaxHttpBody = 64u << 20;

// Which answers have their body read. An error answer is fully described by its status line
// and headers; waiting for its body would let a slow or short one turn a 429 into a time-out.
enum class BodyFor { anyStatus, status200 };

// Any status is a response, not an error. Errors read "Get \"<url>\": <step>: <cause>" (steps as in
// the websocket client, plus "write request" and "read response"); the cause is "context canceled"
// when ctx was cancelled and names the limit when it passed. proxy: as for WsConnection::dial.
// With BodyFor::status200 any other answer returns as soon as its head is in, with an empty body.
boost::asio::awaitable<Result<HttpResponse>> httpGet(
    CancelContext& ctx, std::string_view url, std::chrono::milliseconds limit,
    std::optional<std::string> proxy = std::nullopt, BodyFor bodyFor = BodyFor::anyStatus);

}  // namespace feed::net
