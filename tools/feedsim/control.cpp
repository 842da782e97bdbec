// Tests drive the simulator through plain GET requests here, so any HTTP client (curl included)
// can script a scenario.
#include "control.h"

#include <algorithm>
#include <charconv>

#include "composite.h"
#include "json_text.h"

namespace feedsim {

// Turns control requests into actions on the venue simulators and into JSON reports. A fault comes
// from query parameters or, through parseFaultArg, from one line of text; applyFault sends a
// diverge to the shared markets and other kinds to the named simulator. An empty text from that
// path means success, and any other becomes the reason in a 400 reply. The handler under /control/
// keeps references to the server and the markets and bare pointers to the simulators, so all of
// them must outlive it.
std::string Fault::text(const std::string& key, std::string fallback) const {
  auto it = params.find(key);
  return it == params.end() ? fallback : it->second;
}

// The whole text must be a number that fits: "12x", an empty value or an overflow gives the
// fallback, as does a missing key. Callers that must reject bad input therefore pass a fallback
// outside their accepted range.
std::int64_t Fault::number(const std::string& key, std::int64_t fallback) const {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

std::string Fault::garbage(std::string fallback) const {
  std::string out = text("text", std::move(fallback));
  // Beyond the simulator's own send queue (64 MiB) the frame would only drop the connection here.
  constexpr std::int64_t kMaxBytes = 60ll << 20;
  // Clamped while still signed, because a negative count converted to size_t would become
  // enormous.
  auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(number("bytes", 0), 0, kMaxBytes));
  // Pads with spaces but never shortens: a text of 5 bytes with bytes=8 gets three spaces, with
  // bytes=2 it stays as it is.
  if (out.size() < want) out.append(want - out.size(), ' ');
  return out;
}

// Reads venue:kind or venue:kind:key=value,key=value. From "coinbase:silence:ms=5000" come the
// venue coinbase, the kind silence and one parameter, ms. An empty venue, kind or key makes the
// whole argument invalid.
std::optional<Fault> parseFaultArg(const std::string& faultArg) {
  Fault f;
  auto c1 = faultArg.find(':');
  if (c1 == std::string::npos || c1 == 0) return std::nullopt;
  f.venue = faultArg.substr(0, c1);
  // Only the first two colons separate, so a value may contain more of them; a comma always ends a
  // value.
  auto c2 = faultArg.find(':', c1 + 1);
  f.kind = faultArg.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (f.kind.empty()) return std::nullopt;
  if (c2 != std::string::npos) {
    std::string rest = faultArg.substr(c2 + 1);
    std::size_t pos = 0;
    // The comparison includes the end of the text, so a trailing comma or nothing after the second
    // colon yields an empty item, which is refused below.
    while (pos <= rest.size()) {
      auto comma = rest.find(',', pos);
      std::string item =
          rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) return std::nullopt;
      // Split at the first equals sign, so a value may contain others or be empty. A repeated key
      // keeps its last value.
      f.params[item.substr(0, eq)] = item.substr(eq + 1);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return f;
}

namespace {

std::string errorBody(const std::string& message) {
  return "{\"error\":" + jsonString(message) + "}";
}

VenueSim* findSim(const std::vector<VenueSim*>& sims, const std::string& name) {
  for (auto* s : sims)
    if (s->name() == name) return s;
  return nullptr;
}

// Written as a list of pairs rather than an object, which keeps the order and any repeated names.
std::string headersJson(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ',';
    out += '[' + jsonString(headers[i].first) + ',' + jsonString(headers[i].second) + ']';
  }
  return out + ']';
}

std::string statsJson(const Server& server, const std::vector<VenueSim*>& sims) {
  std::string out = "{\"connections\":[";
  bool first = true;
  for (const auto& r : server.records()) {
    if (r.kind != "ws") continue;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + std::to_string(r.id) + ",\"target\":" + jsonString(r.target) +
           ",\"open\":" + (r.open ? "true" : "false") + ",\"sent\":" + std::to_string(r.sent) +
           ",\"received\":" + std::to_string(r.received) + ",\"pongs\":" + std::to_string(r.pongs) +
           ",\"dropped_slow\":" + (r.droppedSlow ? "true" : "false") +
           ",\"headers\":" + headersJson(r.headers) + '}';
  }
  out += "],\"http_requests\":[";
  first = true;
  for (const auto& r : server.records()) {
    // Control requests are left out, so asking for the statistics does not change the list being
    // checked.
    if (r.kind != "http" || r.target.rfind("/control/", 0) == 0) continue;
    if (!first) out += ',';
    first = false;
    out += jsonString(r.target);
  }
  out += "],\"venues\":{";
  for (std::size_t i = 0; i < sims.size(); ++i) {
    if (i) out += ',';
    // Inserted without quoting, so a simulator's statsJson() must return one complete JSON value.
    out += jsonString(sims[i]->name()) + ':' + sims[i]->statsJson();
  }
  return out + "}}";
}

std::string diverge(Markets& markets, const Fault& f) {
  if (!Markets::isMarketVenue(f.venue))
    return "diverge needs a venue with books (coinbase, binance)";
  // Up to half the price either way: the reference stays positive, and far enough to cross.
  std::int64_t bps = f.number("bps", 0x7fffffff), ms = f.number("ms", -1);
  // The fallbacks of both numbers lie outside the accepted ranges, so a missing or unreadable
  // value ends in these messages instead of a silent default.
  if (bps < -5000 || bps > 5000) return "diverge needs bps, an integer in -5000..5000";
  if (ms < 1 || ms > 86'400'000) return "diverge needs ms, an integer in 1..86400000";
  std::string symbol = f.text("symbol");
  markets.diverge(f.venue, symbol.empty() ? "" : baseAsset(symbol), bps,
                  std::chrono::milliseconds(ms));
  return {};
}

}  // namespace

std::string applyFault(const std::vector<VenueSim*>& sims, Markets& markets, const Fault& f) {
  // Handled before the simulator lookup because it acts on the markets' reference prices, not on a
  // venue's sessions.
  if (f.kind == "diverge") return diverge(markets, f);
  VenueSim* sim = findSim(sims, f.venue);
  if (sim == nullptr) return "unknown venue " + jsonString(f.venue);
  return sim->applyFault(f);
}

void installControl(Router& router, const Server& server, std::vector<VenueSim*> sims,
                    Markets& markets) {
  router.http("/control/", [&server, &markets, sims](const HttpRequest& req) -> HttpResponse {
    if (req.path == "/control/fault") {
      Fault f;
      f.venue = req.param("venue");
      f.kind = req.param("kind");
      for (const auto& [k, v] : req.query)
        if (k != "venue" && k != "kind") f.params[k] = v;
      if (auto why = applyFault(sims, markets, f); !why.empty())
        return jsonResponse(400, errorBody(why));
      return jsonResponse(200, R"({"ok":true})");
    }
    if (req.path == "/control/book") {
      // The composite is no simulator, so findSim() returns null for it, and only this flag keeps
      // that from being an unknown venue.
      const bool composite = req.param("venue") == "composite";
      VenueSim* sim = findSim(sims, req.param("venue"));
      if (sim == nullptr && !composite)
        return jsonResponse(400, errorBody("unknown venue " + jsonString(req.param("venue"))));
      int depth = 1000000;
      std::string d = req.param("depth");
      if (!d.empty() &&
          (std::from_chars(d.data(), d.data() + d.size(), depth).ec != std::errc() || depth < 0))
        return jsonResponse(400, errorBody("bad depth " + jsonString(d)));
      if (composite) {
        std::map<std::string, std::string> picks;
        // A parameter named after a venue picks its book, as in binance=BTCUSDT; the others are
        // not picks.
        for (const auto& [k, v] : req.query)
          if (Markets::isMarketVenue(k)) picks[k] = v;
        auto answer = compositeBook(markets, req.param("symbol"), depth, picks);
        return jsonResponse(answer.status, answer.body);
      }
      auto book = sim->bookJson(req.param("symbol"), depth);
      if (!book)
        return jsonResponse(404, errorBody("unknown symbol " + jsonString(req.param("symbol"))));
      return jsonResponse(200, *book);
    }
    if (req.path == "/control/stats") return jsonResponse(200, statsJson(server, sims));
    if (req.path == "/control/pause" || req.path == "/control/resume") {
      // Both paths share the loop: the comparison gives true for pause and false for resume.
      for (auto* s : sims) s->setPaused(req.path == "/control/pause");
      return jsonResponse(200, R"({"ok":true})");
    }
    return jsonResponse(404, errorBody("no such control endpoint " + jsonString(req.path)));
  });
}

}  // namespace feedsim
