// The simulated hub: see hub_sim.h. Everything runs on the simulator's one thread.
#include "hub_sim.h"

#include <simdjson.h>
#include <strings.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace feedsim {
namespace {

// Plays the hub's side of a websocket from a script, keeping one shared log of connections, the
// current mode and the latest frame per topic. An upgrade first reaches admit, which logs it and
// takes a mode for it; open then finds that log entry again by its websocket key and sends the
// mode's first message. Later frames go to onFrame, which records them and lets afterFrames do
// whatever the mode has due. Control requests change the mode for connections still to come, act
// on the open ones, or report from the log. Entries are never removed, so refused and closed
// connections stay visible and numbers stay unique.
const std::set<std::string> kModes = {
    "ack",     "ack_bare", "ack_wrongtype", "ack_odd", "error_first", "error_later",     "silent",
    "garbage", "refuse",   "close",         "stall",   "slow",        "close_frame_hold"};
// Used only in the error text; kModes decides what is accepted, so a new mode goes in both. An
// accepted kind without a branch in open or afterFrames behaves as a plain ack.
constexpr const char* kModeList =
    "ack, ack_bare, ack_wrongtype, ack_odd, error_first, error_later, silent, garbage, refuse, "
    "close, close_frame_hold, stall, slow";
// Goes into the message unquoted, so it must itself be valid JSON.
constexpr const char* kDefaultErrorPayload =
    R"({"code":"sim_error","message":"simulated hub error"})";

// The log's record of one upgrade. It outlives its socket, which is why it holds the peer weakly.
struct Conn {
  int n = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string wsKey;  // Sec-WebSocket-Key: ties the upgrade request to the opened peer
  int status = 101;   // the refusal status, or 101 once upgraded
  bool open = false;
  std::string cid;  // the reason sent in this connection's ack, if any
  std::vector<std::string> frames;
  // A copy taken at admission: a later mode change leaves this connection alone, except that
  // resume can turn it into an ack.
  Fault mode;
  // The frame count stays at or above the threshold once reached, so without this flag every
  // further frame would bring another error.
  bool errorSent = false;
  std::weak_ptr<WsPeer> peer;
  std::unique_ptr<boost::asio::steady_timer> slowTimer;
};

// HTTP header names ignore case, so the comparison does too. The first match wins, and a missing
// header gives the same empty string as an empty one.
std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        const char* name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return {};
}

// An array of pairs instead of an object keeps the order the headers came in and any repeated
// names.
std::string headersJson(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ',';
    out += '[' + jsonString(headers[i].first) + ',' + jsonString(headers[i].second) + ']';
  }
  return out + ']';
}

}  // namespace

struct HubSim::Impl {
  explicit Impl(boost::asio::io_context& io) : io(io) {
    mode.venue = "hub";
    mode.kind = "ack";
  }

  boost::asio::io_context& io;
  Fault mode;
  std::int64_t remaining = 0;  // connections left under mode; 0: no limit
  // Unset gives each connection "cid-N"; an empty string leaves the reason out of the ack; any
  // other text is sent to every later connection.
  std::optional<std::string> cid;
  std::vector<std::shared_ptr<Conn>> conns;
  std::int64_t received = 0;  // frames over every connection, so a caller can tell old from new
  struct Latest {
    std::int64_t seq = 0;  // the value of received when it arrived
    int conn = 0;
    std::string frame;
  };
  // The last frame per envelope topic ("body"."topic" of a pub frame): what a subscriber to that
  // topic saw last, without replaying every frame of a long run.
  std::map<std::string, Latest> latest;
  // Reused for every frame. Strings it hands out live in its own buffers and last only until the
  // next parse.
  simdjson::dom::parser parser;

  // Returns the copy made before the count runs out, so the last counted connection still gets the
  // mode. With count=2, the first call leaves 1, the second resets the mode to ack but returns the
  // old one, and the third gets ack.
  Fault takeMode() {
    Fault m = mode;
    if (remaining > 0 && --remaining == 0) {
      mode.kind = "ack";
      mode.params.clear();
    }
    return m;
  }

  // Also stores the id in the connection, where stats reads it. The text ends in two braces, the
  // inner ack object's and the message's, and oddAckText relies on that.
  std::string ackText(Conn& c) {
    c.cid = cid ? *cid : "cid-" + std::to_string(c.n);
    std::string ack =
        R"({"for_id":)" + jsonString("conn-" + std::to_string(c.n)) + R"(,"status":"ok")";
    if (!c.cid.empty()) ack += R"(,"reason":)" + jsonString(c.cid);
    return R"({"type":"control.ack","ack":)" + ack + "}}";
  }

  // An acknowledgement whose members nobody reads hold numbers beyond 64 bits and beyond double.
  std::string oddAckText(Conn& c) {
    std::string ack = ackText(c);
    // Two characters from the end is just inside the inner ack object. The substr(1) below drops
    // the opening brace, which the new prefix supplies.
    ack.insert(ack.size() - 2, R"(,"code":1e400)");
    return R"({"seq2":123456789012345678901234567890,"payload":{"n":-1e400},)" + ack.substr(1);
  }

  static std::string errorText(const Conn& c) {
    return R"({"type":"control.error","payload":)" + c.mode.text("payload", kDefaultErrorPayload) +
           "}";
  }

  // An empty result lets the upgrade go on to open. A refused request is logged too: it takes a
  // number and uses up one of a counted mode's connections.
  std::optional<HttpResponse> admit(const HttpRequest& req) {
    auto c = std::make_shared<Conn>();
    c->n = static_cast<int>(conns.size()) + 1;
    c->target = req.target;
    c->headers = req.headers;
    c->wsKey = headerValue(req.headers, "Sec-WebSocket-Key");
    c->mode = takeMode();
    conns.push_back(c);
    if (c->mode.kind != "refuse") return std::nullopt;
    c->status = static_cast<int>(c->mode.number("status", 409));
    return jsonResponse(c->status, R"({"error":"refused by the simulated hub"})");
  }

  void open(const WsPeerPtr& peer) {
    std::shared_ptr<Conn> c;
    std::string key = headerValue(peer->request().headers, "Sec-WebSocket-Key");
    // Searches newest first, so a key that was used before finds its latest admission. Refused and
    // currently open entries are passed over.
    for (auto it = conns.rbegin(); it != conns.rend() && !c; ++it)
      if ((*it)->wsKey == key && (*it)->status == 101 && (*it)->peer.expired() && !(*it)->open)
        c = *it;
    if (!c) return peer->closeNow();  // not admitted here: cannot happen
    c->peer = peer;
    c->open = true;
    // Weak, so the peer's callbacks do not keep the log entry alive and do nothing once it is
    // gone.
    std::weak_ptr<Conn> weak = c;
    peer->onMessage([this, weak](const std::string& text) {
      if (auto conn = weak.lock()) onFrame(*conn, text);
    });
    peer->onClose([weak] {
      if (auto conn = weak.lock()) conn->open = false;
    });

    const std::string& kind = c->mode.kind;
    if (kind == "silent") return;
    // What counts is whether after was given, not its value: after=0 still sends the ack and waits
    // for a first frame.
    if (kind == "close" && !c->mode.params.count("after")) return peer->closeNow();
    if (kind == "close_frame_hold" && !c->mode.params.count("after")) return holdClose(*c, *peer);
    if (kind == "ack_bare") {
      peer->send(R"({"type":"control.ack"})");
    } else if (kind == "ack_wrongtype") {
      peer->send(R"({"type":"control.ack","ack":7})");
    } else if (kind == "ack_odd") {
      peer->send(oddAckText(*c));
      // Checking straight after the ack lets a threshold of 0 take effect before the client has
      // sent anything.
      afterFrames(*c, *peer);
    } else if (kind == "error_first") {
      peer->send(errorText(*c));
    } else if (kind == "garbage") {
      peer->send(c->mode.text("text", "not json"));
    } else {
      peer->send(ackText(*c));
      afterFrames(*c, *peer);
    }
  }

  void onFrame(Conn& c, const std::string& text) {
    c.frames.push_back(text);
    // Counted before the frame is stored, so the first frame has sequence number 1 and an equal
    // seq and received mean nothing newer has come.
    ++received;
    std::string_view topic;
    // A frame that is not JSON, or has no string at body.topic, yields an error code here instead
    // of an exception. It stays recorded and counted, but leaves latest unchanged. The topic is
    // copied because it points into the parser.
    if (!parser.parse(text)["body"]["topic"].get(topic))
      latest[std::string(topic)] = Latest{received, c.n, text};
    auto peer = c.peer.lock();
    if (peer) afterFrames(c, *peer);
  }

  // What the mode does once enough frames have arrived (also checked right after the ack).
  void afterFrames(Conn& c, WsPeer& peer) {
    const std::string& kind = c.mode.kind;
    // A missing after counts as 0, which is due at once; the close modes therefore also ask for at
    // least one frame.
    auto due = [&] {
      return static_cast<std::int64_t>(c.frames.size()) >= c.mode.number("after", 0);
    };
    if (kind == "error_later" && !c.errorSent && due()) {
      c.errorSent = true;
      peer.send(errorText(c));
    } else if (kind == "close" && !c.frames.empty() && due()) {
      peer.closeNow();
    } else if (kind == "close_frame_hold" && !c.frames.empty() && due()) {
      holdClose(c, peer);
    } else if (kind == "stall" && due()) {
      // Repeating this on a later frame changes nothing, as the pause has no end of its own;
      // resume lifts it.
      peer.setReadPaused(true);
    } else if (kind == "slow" && !c.frames.empty()) {
      peer.setReadPaused(true);
      if (!c.slowTimer) c.slowTimer = std::make_unique<boost::asio::steady_timer>(io);
      // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
      // does not resume reading. With ms=100, frames handled at 0 and 40 ms give one resume at 140
      // ms.
      c.slowTimer->expires_after(std::chrono::milliseconds(c.mode.number("ms", 100)));
      // The timer belongs to the log entry and can fire after the peer has gone, so the handler
      // must not assume it is there.
      std::weak_ptr<WsPeer> weak = c.peer;
      c.slowTimer->async_wait([weak](boost::system::error_code ec) {
        if (auto p = weak.lock(); p && !ec) p->setReadPaused(false);
      });
    }
  }

  static void holdClose(const Conn& c, WsPeer& peer) {
    peer.closeFrameHold(static_cast<int>(c.mode.number("code", 1000)),
                        c.mode.text("reason", "bye"));
  }

  // Returns an empty string on success, else the reason. The id is handled before the kind, so a
  // request with only cid changes the id and keeps the mode and its remaining count.
  std::string apply(const Fault& f) {
    if (auto it = f.params.find("cid"); it != f.params.end()) cid = it->second;
    if (f.kind.empty()) return {};
    if (!kModes.count(f.kind))
      return "unknown hub mode " + jsonString(f.kind) + " (" + kModeList + ")";
    mode = f;
    // Without count this becomes 0, which also clears a limit left by the previous mode.
    remaining = f.number("count", 0);
    return {};
  }

  // Calls fn on each open connection whose peer still exists and returns how many that was, the
  // number the control calls report.
  template <class Fn>
  int forOpen(Fn fn) {
    int k = 0;
    for (auto& c : conns) {
      if (!c->open) continue;
      if (auto p = c->peer.lock()) {
        fn(*c, *p);
        ++k;
      }
    }
    return k;
  }

  // Both results share the opening part, left without its closing brace until it is known whether
  // a frame follows.
  std::string last(const std::string& topic) const {
    std::string out =
        R"({"received":)" + std::to_string(received) + R"(,"topic":)" + jsonString(topic);
    auto it = latest.find(topic);
    if (it == latest.end()) return out + "}";
    // The frame went through the parser above, so it is valid JSON and goes in as it came.
    return out + R"(,"seq":)" + std::to_string(it->second.seq) + R"(,"conn":)" +
           std::to_string(it->second.conn) + R"(,"frame":)" + it->second.frame + "}";
  }

  // withFrames false leaves the frames' texts out (they may be large); their count stays.
  std::string stats(bool withFrames = true) const {
    // This is the mode the next connection will get; each entry below carries the mode it was
    // given itself.
    std::string out = R"({"mode":)" + jsonString(mode.kind) + R"(,"connections":[)";
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const Conn& c = *conns[i];
      if (i) out += ',';
      out += R"({"n":)" + std::to_string(c.n) + R"(,"target":)" + jsonString(c.target) +
             R"(,"status":)" + std::to_string(c.status) + R"(,"open":)" +
             (c.open ? "true" : "false") + R"(,"mode":)" + jsonString(c.mode.kind) + R"(,"cid":)" +
             jsonString(c.cid) + R"(,"headers":)" + headersJson(c.headers) + R"(,"frame_count":)" +
             std::to_string(c.frames.size());
      if (withFrames) {
        out += R"(,"frames":[)";
        for (std::size_t j = 0; j < c.frames.size(); ++j)
          out += (j ? "," : "") + jsonString(c.frames[j]);
        out += "]";
      }
      out += "}";
    }
    return out + "]}";
  }
};

HubSim::HubSim(boost::asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
HubSim::~HubSim() = default;

// One handler serves every control path below /control/hub and tells them apart by exact
// comparison, ending in a 404.
void HubSim::install(Router& router) {
  // The simulator outlives its server's connections (main owns both), so plain pointers do.
  Impl* self = impl_.get();
  WsRoute route;
  route.admit = [self](const HttpRequest& req) { return self->admit(req); };
  route.open = [self](const WsPeerPtr& peer) { self->open(peer); };
  router.websocket("/hub", std::move(route));

  router.http("/control/hub", [self](const HttpRequest& req) -> HttpResponse {
    if (req.path == "/control/hub") {
      Fault f;
      f.venue = "hub";
      f.kind = req.param("mode");
      // Everything but mode is passed on as a parameter of the fault, without checking its name.
      for (const auto& [k, v] : req.query)
        if (k != "mode") f.params[k] = v;
      if (auto why = self->apply(f); !why.empty())
        return jsonResponse(400, "{\"error\":" + jsonString(why) + "}");
      return jsonResponse(200, R"({"ok":true})");
    }
    if (req.path == "/control/hub/stats")
      return jsonResponse(200, self->stats(req.param("frames") != "0"));
    if (req.path == "/control/hub/last") return jsonResponse(200, self->last(req.param("topic")));
    if (req.path == "/control/hub/send") {
      std::string text = req.param("text");
      // The text goes out as given, so it can be any message, including one that is not JSON.
      int k = self->forOpen([&](Conn&, WsPeer& p) { p.send(text); });
      return jsonResponse(200, "{\"sent\":" + std::to_string(k) + "}");
    }
    if (req.path == "/control/hub/close") {
      int k = self->forOpen([](Conn&, WsPeer& p) { p.closeNow(); });
      return jsonResponse(200, "{\"closed\":" + std::to_string(k) + "}");
    }
    if (req.path == "/control/hub/resume") {
      int k = self->forOpen([](Conn& c, WsPeer& p) {
        // Without this, the next frame would send the connection through afterFrames and pause it
        // again.
        if (c.mode.kind == "stall" || c.mode.kind == "slow") c.mode.kind = "ack";
        p.setReadPaused(false);
      });
      return jsonResponse(200, "{\"resumed\":" + std::to_string(k) + "}");
    }
    return jsonResponse(
        404, "{\"error\":" + jsonString("no such hub control endpoint " + req.path) + "}");
  });
}

// A kind is required here, unlike on the control endpoint, where cid alone is enough.
std::string HubSim::applyFault(const Fault& fault) {
  if (fault.kind.empty()) return "a hub mode is needed";
  return impl_->apply(fault);
}

std::string HubSim::statsJson() const { return impl_->stats(); }

}  // namespace feedsim
