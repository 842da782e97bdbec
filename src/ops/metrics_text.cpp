// The exposition text: see metrics_text.h.
#include "ops/metrics_text.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <utility>

#include "ops/version.h"
#include "util/log.h"

namespace feed {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes metric families: a HELP and a TYPE line, then the family's samples, which the format
// wants together.
class Exposition {
 public:
  // Remembers name for the samples that follow, so a family call must come before its own samples
  // and after the last sample of the family before it. The help text goes out as given, unlike
  // label values: a line feed in it would cut the HELP line in two.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  void sample(Labels labels, double value) { sample(labels, sampleValue(value)); }
  // Counters go out as integers and not through double, which rounds above 2^53. Callers wrap
  // their small constants in std::uint64_t because a plain int converts equally well to both
  // overloads and would not compile.
  void sample(Labels labels, std::uint64_t value) { sample(labels, std::to_string(value)); }

  // The _bucket samples (cumulative, le in seconds, +Inf last), _sum and _count of one series.
  void histogram(Labels labels, const LatencyHistogram& h) {
    const auto& bounds = LatencyHistogram::kBoundsNs;
    // Turns the histogram's separate bucket counts into running totals. With counts 3, 2 and 1 for
    // two bounds and the bucket past them, the _bucket lines read 3, 5 and 6, and _count is 6.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      below += h.bucket(i);
      // Bounds are kept in nanoseconds and written in seconds: 1000000 becomes 0.001. The string
      // is a local because the label pair below only views it.
      std::string le =
          i < bounds.size() ? sampleValue(static_cast<double>(bounds[i]) / 1e9) : "+Inf";
      sample("_bucket", labels, {"le", le}, std::to_string(below));
    }
    sample("_sum", labels, {}, sampleValue(static_cast<double>(h.sumNs()) / 1e9));
    // The count is the last bucket's, so that the two never disagree in one scrape.
    sample("_count", labels, {}, std::to_string(below));
  }

  std::string take() { return std::move(out_); }

 private:
  void sample(Labels labels, const std::string& value) { sample({}, labels, {}, value); }

  // The public sample and histogram methods end up here. Labels is an initializer_list of string
  // views, which owns nothing: temporary strings behind it live until the end of the caller's full
  // expression, so they must be written out now and not stored.
  void sample(std::string_view suffix, Labels labels,
              std::pair<std::string_view, std::string_view> extra, const std::string& value) {
    out_.append(name_).append(suffix);
    // sep is both the next separator and the record of whether a label was written. It starts as
    // '{' and turns to ',' after the first label, so two labels give {a="1",b="2"} and none gives
    // no braces at all.
    char sep = '{';
    auto label = [&](std::string_view k, std::string_view v) {
      out_.push_back(sep);
      out_.append(k).append("=\"").append(escapeLabelValue(v)).append("\"");
      sep = ',';
    };
    for (const auto& [k, v] : labels) label(k, v);
    if (!extra.first.empty()) label(extra.first, extra.second);
    if (sep == ',') out_.push_back('}');
    out_.append(" ").append(value).append("\n");
  }

  std::string out_;
  std::string name_;
};

// Both connectors' counters, one after the other in each family.
template <class Fn>
void forEachVenue(const Metrics& m, Fn fn) {
  // The walk is repeated for each family rather than done once over all of them, since the samples
  // of a family have to stay together.
  for (const auto& v : m.venues()) fn(v);
}

void bookFamilies(Exposition& e, const ServiceStatus& s) {
  e.family("feed_book_ready", "gauge", "1 when the venue's book of the symbol is usable, else 0.");
  // Every book gets a line here, ready or not. The families below leave out the books that are not
  // ready, so a zero that means unknown is not shown as a measured age or coverage.
  for (const auto& b : s.books)
    e.sample({{"venue", b.venue}, {"symbol", b.symbol}}, std::uint64_t{b.ready ? 1u : 0u});

  e.family("feed_book_update_age_seconds", "gauge",
           "Seconds since the book last changed or had a heartbeat (ready books only).");
  for (const auto& b : s.books)
    if (b.ready) e.sample({{"venue", b.venue}, {"symbol", b.symbol}}, b.ageSeconds);

  e.family("feed_book_best_bid", "gauge", "The book's best bid price (ready books only).");
  // bestBid is also unset for a ready book whose bid side is empty, so such a book has a ready
  // line but no price line.
  for (const auto& b : s.books)
    if (b.bestBid) e.sample({{"venue", b.venue}, {"symbol", b.symbol}}, *b.bestBid);

  e.family("feed_book_best_ask", "gauge", "The book's best ask price (ready books only).");
  for (const auto& b : s.books)
    if (b.bestAsk) e.sample({{"venue", b.venue}, {"symbol", b.symbol}}, *b.bestAsk);

  e.family("feed_book_coverage_bps", "gauge",
           "The band around the mid, in basis points, inside which the book knows every level "
           "(+Inf: the whole book; ready books only).");
  for (const auto& b : s.books)
    if (b.ready) e.sample({{"venue", b.venue}, {"symbol", b.symbol}}, b.coverageBps);
}

}  // namespace

// Looks at each input character once, so the backslashes it adds are not escaped again: a"b
// becomes a\"b, and a single backslash becomes two. Other bytes, UTF-8 included, pass unchanged.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out.append("\\\\");
    else if (c == '"')
      out.append("\\\"");
    else if (c == '\n')
      out.append("\\n");
    else
      out.push_back(c);
  }
  return out;
}

std::string sampleValue(double v) {
  // NaN and the infinities are caught first because fmt would spell them nan and inf. An infinite
  // value does occur: coverageBps is infinite for a book known whole.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Writes the families one after another from the counters in m and the state in s, each line
// appended to one string. A family's HELP and TYPE lines are written even when no sample follows.
std::string metricsText(const Metrics& m, const ServiceStatus& s) {
  Exposition e;
  e.family("feed_build_info", "gauge", "Always 1; the labels name the build.");
  e.sample({{"version", versionNumber()}, {"revision", gitRevision()}}, std::uint64_t{1});
  e.family("feed_process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch, in seconds.");
  e.sample({}, processStartSeconds());

  e.family("feed_venue_messages_total", "counter",
           "Venue messages decoded, by venue and message type (other: a type feed ignores).");
  forEachVenue(m, [&](const auto& v) {
    v.messages.forEach([&](std::string_view kind, std::uint64_t n) {
      e.sample({{"venue", v.venue}, {"kind", kind}}, n);
    });
  });
  e.family("feed_venue_messages_skipped_total", "counter",
           "Venue messages dropped because they did not decode.");
  forEachVenue(m, [&](const auto& v) { e.sample({{"venue", v.venue}}, v.skipped.value()); });
  e.family("feed_book_resets_total", "counter",
           "Books emptied to be built again: at each connection, after a book stayed crossed, and "
           "on Binance after a sequence gap or a snapshot that did not fit.");
  forEachVenue(m, [&](const auto& v) { e.sample({{"venue", v.venue}}, v.bookResets.value()); });
  e.family("feed_book_crossed_resyncs_total", "counter",
           "Books resynchronised because they stayed crossed for several updates in a row, which "
           "means an update was missed (Coinbase: the connection is made again; Binance: a new "
           "snapshot).");
  forEachVenue(m, [&](const auto& v) { e.sample({{"venue", v.venue}}, v.crossedResyncs.value()); });

  e.family(
      "feed_binance_sequence_gaps_total", "counter",
      "Binance depth diffs that did not follow the previous one (the book is resynchronised).");
  e.sample({}, m.binanceSequenceGaps.value());
  e.family("feed_binance_snapshot_requests_total", "counter",
           "Binance REST depth snapshot requests.");
  e.sample({}, m.binanceSnapshots.requests.value());
  e.family(
      "feed_binance_snapshot_failures_total", "counter",
      "Failed Binance snapshot requests, by HTTP status (error: no answer; decode: a body that "
      "did not decode).");
  // These two reasons are written at zero too, whereas the numeric statuses below appear as
  // statuses() lists them. A status of 0 there is written as other.
  e.sample({{"status", "error"}}, m.binanceSnapshots.noAnswer.value());
  e.sample({{"status", "decode"}}, m.binanceSnapshots.undecoded.value());
  for (const auto& [status, n] : m.binanceSnapshots.statuses())
    e.sample({{"status", status == 0 ? std::string("other") : std::to_string(status)}}, n);

  e.family("feed_reconnects_total", "counter",
           "Connections that failed or ended and are being made again, by reconnect loop label.");
  forEachVenue(m, [&](const auto& v) { e.sample({{"label", v.label}}, v.reconnects.value()); });
  e.sample({{"label", "norvane"}}, m.hubReconnects.value());

  e.family("feed_envelopes_total", "counter", "Envelopes built and offered to the queue, by type.");
  m.envelopesMade.forEach([&](std::string_view type, std::uint64_t n) {
    e.sample({{"type", type}}, n);
  });
  e.family("feed_envelopes_dropped_total", "counter",
           "Envelopes dropped because the envelope queue was full, by type.");
  m.envelopesDropped.forEach([&](std::string_view type, std::uint64_t n) {
    e.sample({{"type", type}}, n);
  });
  e.family("feed_envelope_queue_depth", "gauge", "Envelopes waiting for the writer.");
  e.sample({}, std::uint64_t{s.queueDepth});
  e.family("feed_envelope_queue_capacity", "gauge",
           "Envelopes the queue holds before it drops new ones.");
  e.sample({}, std::uint64_t{s.queueCapacity});

  e.family("feed_log_lines_dropped_total", "counter",
           "Log lines that never reached standard error: dropped while it was blocked, or "
           "refused by it.");
  e.sample({}, log::linesDropped());

  e.family("feed_record_records_total", "counter",
           "Records of venue input written to the recording (0 when recording is off).");
  e.sample({}, m.record.written.value());
  e.family("feed_record_dropped_total", "counter",
           "Records of venue input lost to the recording, by reason (queue_full: the writer "
           "thread fell behind; write_error: the disk refused them).");
  e.sample({{"reason", "queue_full"}}, m.record.droppedQueueFull.value());
  e.sample({{"reason", "write_error"}}, m.record.droppedWriteError.value());
  e.family("feed_trade_publish_seconds", "histogram",
           "Seconds from the read that brought a trade from the venue to the hub write that sent "
           "its envelope.");
  forEachVenue(m, [&](const auto& v) { e.histogram({{"venue", v.venue}}, v.tradePublish); });

  e.family("feed_hub_frames_written_total", "counter", "Frames written to the hub.");
  e.sample({}, m.hubFramesWritten.value());
  e.family("feed_hub_connected", "gauge",
           "1 while a hub connection is acknowledged and open, else 0 (always 0 in dry run).");
  e.sample({}, std::uint64_t{s.hubConnected ? 1u : 0u});

  bookFamilies(e, s);

  e.family("feed_publications_total", "counter",
           "Publications of a symbol's composite book and quote.");
  // Every configured symbol, published yet or not, so that a rate of zero shows.
  auto published = m.publications();
  // Looks each configured symbol up by name and leaves n at 0 when it has no count yet. Symbols
  // are unique in s.symbols, which keeps each series to one line; a published name that is not
  // configured is not written.
  for (const auto& symbol : s.symbols) {
    std::uint64_t n = 0;
    for (const auto& [name, count] : published)
      if (name == symbol) n = count;
    e.sample({{"symbol", symbol}}, n);
  }

  e.family(
      "feed_binance_coverage_refreshes_total", "counter",
      "Binance books switched to a fresh snapshot before the market left the old one's reach.");
  for (const auto& [symbol, n] : m.coverageRefreshes()) e.sample({{"symbol", symbol}}, n);
  return e.take();
}

}  // namespace feed
