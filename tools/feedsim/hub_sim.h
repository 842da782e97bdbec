// A hub at ws://127.0.0.1:P/hub (any path below it) that records every upgrade's headers and
// every frame it receives, and acknowledges, refuses, complains, stalls or drops as scripted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server.h"
#include "sim.h"

namespace feedsim {

// Modes, set with /control/hub?mode=M&k=v... or --hub-mode M[:k=v,...] (a "fault" of venue hub
// takes the same kinds). Parameters every mode takes: count=N applies the mode to the next N
// connections only, then "ack" again; cid=X makes X the connection id of every later ack
// (cid= with nothing sends an ack without a reason).
//   ack            {"type":"control.ack","ack":{"for_id":"conn-N","status":"ok","reason":CID}}
//                  (CID defaults to "cid-N", N counting the hub's connections from 1)
//   ack_bare       {"type":"control.ack"}: an ack without "ack"
//   ack_wrongtype  {"type":"control.ack","ack":7}
//   ack_odd        an ack whose unread members hold 123456789012345678901234567890 and 1e400
//   error_first    control.error instead of the ack (payload=JSON, default an object)
//   error_later    ack, then control.error once after=N frames have arrived (default 0)
//   silent         no first message
//   garbage        a first message that is not JSON (text=..., default "not json")
//   refuse         the upgrade is refused with status=S (default 409)
//   close          without after: the connection is dropped at once, before any message;
//                  with after=N: ack, then dropped when the N-th frame arrives
//   close_frame_hold  like close, but a close frame (code=C, default 1000, reason=R, default
//                  "bye") is sent instead and the TCP connection is kept open, the client's
//                  answer unread, until the client drops it
//   stall          ack, then stops reading once after=N frames have arrived (default 0)
//   slow           ack, then stops reading for ms=M (default 100) after every frame
// Other control calls: /control/hub/send?text=T (to every open hub connection),
// /control/hub/close (drops them all), /control/hub/resume (reads again), /control/hub/stats
// (every connection's headers and frames in order; frames=0 gives only their count),
// /control/hub/last?topic=T (the last frame whose envelope had topic T, any connection:
// {"received":N,"topic":T,"seq":S,"conn":C,"frame":{...}}, where N counts every frame received
// so far and S was that count when this frame came; without seq, conn and frame when none has).
class HubSim final : public VenueSim {
 public:
  explicit HubSim(boost::asio::io_context& io);
  ~HubSim() override;

  void install(Router& router);

  std::string name() const override { return "hub"; }
  std::string applyFault(const Fault& fault) override;
  std::optional<std::string> bookJson(const std::string&, int) override { return std::nullopt; }
  std::string statsJson() const override;
  void setPaused(bool) override {}

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace feedsim
