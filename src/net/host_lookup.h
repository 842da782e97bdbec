// Host name lookups that hold up neither a task nor the process's exit. The system resolver
// (getaddrinfo) can take tens of seconds when a name server does not answer, and cannot be
// interrupted; Asio's resolver runs it on a thread that a dial waits for even after being
// cancelled, and that is joined when the event loop is destroyed. Here each lookup runs on a
// detached thread of its own: an abandoned lookup returns at once, its thread finishes whenever
// getaddrinfo does, and its answer is then dropped. Used by transport.cpp only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <utility>

namespace feed::net::detail {

class HostLookup {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;

  explicit HostLookup(const boost::asio::any_io_executor& ex);
  ~HostLookup();  // abandons a lookup in progress
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The addresses of host:port, with the same error codes as Asio's resolver; operation_aborted
  // when cancel() came first. One lookup at a time.
  boost::asio::awaitable<std::pair<boost::system::error_code, Results>> resolve(std::string host,
                                                                                std::string port);

  // Ends the lookup in progress, if any. Call on the executor.
  void cancel();

  struct Shared;

 private:
  void abandon();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::steady_timer> wake_;
  std::shared_ptr<Shared> pending_;
};

}  // namespace feed::net::detail
