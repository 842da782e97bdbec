// The health verdict: see health.h.
#include "ops/health.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "json/write.h"

namespace feed {
namespace {

std::string_view bookState(const BookStatus& b) {
  if (b.fresh) return "fresh";
  return b.ready ? "stale" : "not_ready";
}

}  // namespace

HealthReport assessHealth(const ServiceStatus& status) {
  std::vector<std::string> problems;
  for (const auto& symbol : status.symbols) {
    // A symbol with no books at all also counts as having no fresh venue, since any_of over
    // nothing is false.
    bool anyFresh = std::any_of(status.books.begin(), status.books.end(),
                                [&](const BookStatus& b) { return b.symbol == symbol && b.fresh; });
    if (!anyFresh) problems.push_back(symbol + ": no fresh venue");
  }
  // Dry run is tested first, so a missing hub connection is then not reported as a problem.
  std::string_view hub = status.dryRun ? "dry_run" : status.hubConnected ? "connected" : "down";
  if (hub == "down") problems.emplace_back("hub: not connected");

  HealthReport report;
  // Every problem must be collected by now: the status written below is taken from this flag.
  report.healthy = problems.empty();
  JsonWriter w(report.body);
  w.beginObject();
  w.key("status");
  w.string(report.healthy ? "ok" : "unhealthy");
  w.key("hub");
  w.string(hub);
  w.key("symbols");
  w.beginObject();
  for (const auto& symbol : status.symbols) {
    w.key(symbol);
    w.beginObject();
    for (const auto& b : status.books) {
      // Books are grouped by scanning the whole list for each symbol, so venues keep their order
      // in status.books. A symbol without books gets an empty object.
      if (b.symbol != symbol) continue;
      w.key(b.venue);
      w.string(bookState(b));
    }
    w.endObject();
  }
  w.endObject();
  // Ready books only; null: the book knows its whole depth.
  w.key("coverage_bps");
  w.beginObject();
  for (const auto& symbol : status.symbols) {
    w.key(symbol);
    w.beginObject();
    for (const auto& b : status.books) {
      // A book that is ready but stale is still listed; one that is not ready has its venue left
      // out.
      if (b.symbol != symbol || !b.ready) continue;
      w.key(b.venue);
      // JSON has no infinity, so an unlimited coverage needs its own value.
      if (std::isinf(b.coverageBps))
        w.null();
      else
        w.number(b.coverageBps);
    }
    w.endObject();
  }
  w.endObject();
  w.key("problems");
  w.beginArray();
  for (const auto& p : problems) w.string(p);
  w.endArray();
  w.endObject();
  report.body.push_back('\n');
  return report;
}

}  // namespace feed
