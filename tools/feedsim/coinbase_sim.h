// The Coinbase-like feed at ws://127.0.0.1:P/coinbase: subscribe check, snapshots, level2
// batches, matches, tickers and heartbeats from the synthetic books, or a replayed capture.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "reference_price.h"
#include "server.h"
#include "sim.h"

namespace feedsim {

class CoinbaseSim final : public VenueSim {
 public:
  // Throws std::runtime_error when a replay file cannot be read. Generated books follow the
  // reference prices of markets, which must outlive the simulator.
  CoinbaseSim(boost::asio::io_context& io, const Options& options, Markets& markets);
  ~CoinbaseSim() override;

  void install(Router& router);

  std::string name() const override { return "coinbase"; }
  std::string applyFault(const Fault& fault) override;
  std::optional<std::string> bookJson(const std::string& symbol, int depth) override;
  std::string statsJson() const override;
  void setPaused(bool paused) override;

  struct Impl;

 private:
  std::string staleAsk(const Fault& fault);

  std::shared_ptr<Impl> impl_;
};

}  // namespace feedsim
