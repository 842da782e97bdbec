// The Binance USD-M-like combined streams under ws://127.0.0.1:P/binance/{public,market}/stream
// and the REST depth snapshot at /binance/fapi/v1/depth, always consistent with the diffs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "reference_price.h"
#include "server.h"
#include "sim.h"

namespace feedsim {

class BinanceSim final : public VenueSim {
 public:
  // Throws std::runtime_error when a replay file cannot be read. Generated books follow the
  // reference prices of markets, which must outlive the simulator.
  BinanceSim(boost::asio::io_context& io, const Options& options, Markets& markets);
  ~BinanceSim() override;

  void install(Router& router);

  std::string name() const override { return "binance"; }
  std::string applyFault(const Fault& fault) override;
  std::optional<std::string> bookJson(const std::string& symbol, int depth) override;
  std::string statsJson() const override;
  void setPaused(bool paused) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace feedsim
