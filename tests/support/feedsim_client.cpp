// Test side of feedsim: see feedsim_client.h.
#include "feedsim_client.h"

#include <simdjson.h>
#include <strings.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "net/http_client.h"

namespace feed::test {

using namespace std::chrono_literals;

// Returns the first match in the order received, so a repeated header gives its earliest value.
std::optional<std::string> HubConn::header(const char* name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return std::nullopt;
}

// Port 0 lets the system pick a free port, so simulators can run side by side. The constructor
// returns only after the process has printed the address, which is also how the port is learnt.
FeedSim::FeedSim(const std::string& binary, std::vector<std::string> args) {
  SpawnOptions opts;
  opts.args = {"--port", "0"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  proc_ = Process::spawn(binary, opts);
  auto line = proc_->waitForOutLine("listening on 127.0.0.1:", 20s);
  if (!line) throw std::runtime_error("feedsim did not start: " + proc_->err());
  port_ = std::stoi(line->substr(line->rfind(':') + 1));
}

std::string FeedSim::httpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FeedSim::wsUrl(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Blocks the calling thread: each call has its own io_context and runs it until the request is
// done.
std::string FeedSim::get(const std::string& pathAndQuery) {
  boost::asio::io_context io;
  auto ctx = CancelContext::makeRoot();
  // Has three outcomes: empty when the coroutine stored nothing, an error from the request, or a
  // response. The check after run() must test them in that order before reading the status.
  std::optional<Result<net::HttpResponse>> res;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        res.emplace(co_await net::httpGet(*ctx, httpBase() + pathAndQuery, 5s, std::string()));
      },
      boost::asio::detached);
  // Returns once the coroutine has ended, so the locals it captured by reference are still alive
  // while it uses them.
  io.run();
  if (!res || !*res) throw std::runtime_error("GET " + pathAndQuery + " failed");
  if ((*res)->status != 200) throw std::runtime_error("GET " + pathAndQuery + ": " + (*res)->body);
  return (*res)->body;
}

std::vector<HubConn> FeedSim::hubConns(bool withFrames) {
  std::string body = get(withFrames ? "/control/hub/stats" : "/control/hub/stats?frames=0");
  auto bad = [&] { return std::runtime_error("bad hub stats " + body.substr(0, 200)); };
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  // An error in parsing or in finding the key is carried along to get(), so this one test covers
  // bad JSON, a missing list and a value of the wrong type.
  if (parser.parse(body)["connections"].get(list)) throw bad();
  std::vector<HubConn> out;
  for (simdjson::dom::element c : list) {
    HubConn h;
    std::int64_t n = 0, status = 0;
    std::string_view cid;
    simdjson::dom::array headers, texts;
    // A field that is missing or of another type throws, so a change in the simulator's answer
    // shows up here rather than as default values.
    if (c["n"].get(n) || c["status"].get(status) || c["open"].get(h.open) || c["cid"].get(cid) ||
        c["headers"].get(headers) || c["frame_count"].get(h.frameCount))
      throw bad();
    h.n = static_cast<int>(n);
    h.status = static_cast<int>(status);
    // Copied, because the view points into memory of the parser, which ends with this call.
    h.cid = std::string(cid);
    // Headers come as [name, value] pairs, which keeps their order and any repeats.
    for (simdjson::dom::element kv : headers) {
      std::string_view k, v;
      if (kv.at(0).get(k) || kv.at(1).get(v)) throw bad();
      h.headers.emplace_back(std::string(k), std::string(v));
    }
    if (withFrames) {
      if (c["frames"].get(texts)) throw bad();
      for (simdjson::dom::element f : texts) {
        std::string_view t;
        if (f.get(t)) throw bad();
        h.frames.emplace_back(t);
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Bytes are taken as unsigned: isalnum must not get a negative value, and c >> 4 must stay within
// 0 to 15. A space, 0x20, becomes "%20", and a UTF-8 character is encoded byte by byte.
std::string urlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace feed::test
