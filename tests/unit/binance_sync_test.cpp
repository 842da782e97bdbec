// Sequencing of Binance depth diffs: the buffer, the replay onto a snapshot, live gaps, and
// recorded sessions replayed against an independent rebuild of the book.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "paths.h"
#include "venues/binance/sync.h"

namespace feed {
namespace {

using ::testing::ElementsAreArray;

// Drives BinSyncer with made-up diffs and with recorded sessions, and checks the book it fills.
// Made-up diffs are id triples: the first and final update id a diff covers, and the final id of
// the diff before it. Tests call start, then send diffs that wait, a snapshot and live diffs; a
// true result from onDiff or onSnapshot asks for another snapshot. Recorded files are parsed into
// event lists in arrival order, which replay sends through the syncer and compares level by level
// with Rebuild, a reconstruction that needs no buffer.
struct Ids {
  std::int64_t first, final, prev;
};

// A diff that sets the bid at price FinalID to size 1, so the book shows which diffs applied.
DepthDiff diff(Ids ids) {
  // The row only views this local string, which dies on return, so the diff has to carry OwnedRows
  // rather than a span.
  std::string price = std::to_string(ids.final);
  TextRow row{{price, "1", {}}, 2};
  return DepthDiff{ids.first, ids.final, ids.prev, OwnedRows(std::span(&row, 1)), OwnedRows()};
}

// The snapshot: one bid at 1 and one ask at 1000000, both size 1.
bool snapshot(BinSyncer& s, std::int64_t id) {
  // The two prices lie far apart so that bids priced by diff id, 5101 at the highest, stay below
  // the ask and never cross the book.
  TextRow bid{{"1", "1", {}}, 2}, ask{{"1000000", "1", {}}, 2};
  return s.onSnapshot(id, std::span(&bid, 1), std::span(&ask, 1));
}

// Best bid first. A book that is not ready gives no view and so an empty list, which is what the
// cases with wantReady false expect.
std::vector<double> bidPrices(const OrderBook& book) {
  std::vector<double> out;
  if (auto v = book.view(100000, 25)) {
    for (const Level& l : v->bids) out.push_back(l.price);
  }
  return out;
}

TEST(BinSyncerTest, SnapshotAndDiffsTable) {
  struct Live {
    Ids ids;
    bool wantFetch;
  };
  // The snapshot id is 100 throughout. Diffs with a final id below 100 are dropped, the first one
  // kept must have first <= 100 <= final, and from then on prev must equal the last applied final
  // id. In the first case 95 and 99 are dropped, (100,105) bridges the snapshot and (106,110)
  // follows with prev 105, so the bids are 110, 105 and 1. Later, (200,210) with prev 105 applies
  // after 105 despite the jump in its first id.
  struct Case {
    const char* name;
    std::vector<Ids> buffered;  // arrive before the snapshot (id 100)
    bool wantRefetch;
    std::vector<Live> live;  // arrive after it
    bool wantReady;
    // The snapshot id until a diff applies, then the final id of the last one applied. A gap does
    // not clear it: it stays at 110 when (115,120) breaks the chain.
    std::int64_t wantLastU;
    // A live diff that breaks the sequence is kept for the next snapshot and counts here, but a
    // gap found during replay leaves the buffer empty.
    std::size_t wantBuffered;
    bool wantFetching;
    std::vector<double> wantBids;  // when ready
  } cases[] = {
      {"buffered replay drops old diffs and chains the rest",
       {{90, 95, 89}, {96, 99, 95}, {100, 105, 99}, {106, 110, 105}},
       false,
       {},
       true,
       110,
       0,
       false,
       {110, 105, 1}},
      {"first diff starting after the snapshot is a gap",
       {{101, 104, 100}},
       true,
       {},
       false,
       100,
       0,
       true,
       {}},
      {"first diff may start and end at the snapshot id",
       {{100, 100, 99}},
       false,
       {},
       true,
       100,
       0,
       false,
       {100, 1}},
      {"an old diff is dropped and the next one is still held to the first-diff rule",
       {{95, 99, 94}},
       false,
       {{{101, 104, 100}, true}},
       false,
       100,
       1,
       true,
       {}},
      {"an empty buffer leaves the snapshot alone; a live first diff bridging it applies",
       {},
       false,
       {{{98, 102, 97}, false}},
       true,
       102,
       0,
       false,
       {102, 1}},
      {"an empty buffer, then a live first diff after the snapshot: gap",
       {},
       false,
       {{{101, 104, 100}, true}},
       false,
       100,
       1,
       true,
       {}},
      {"after the first diff only PrevID decides",
       {{100, 105, 99}},
       false,
       {{{200, 210, 105}, false}},
       true,
       210,
       0,
       false,
       {210, 105, 1}},
      {"a diff ending before the snapshot is dropped after the first too",
       {{100, 105, 99}},
       false,
       {{{50, 60, 999}, false}},
       true,
       105,
       0,
       false,
       {105, 1}},
      {"a live gap asks for one fetch, then buffers",
       {{100, 105, 99}, {106, 110, 105}},
       false,
       {{{115, 120, 114}, true}, {{121, 125, 120}, false}, {{126, 130, 125}, false}},
       false,
       110,
       3,
       true,
       {}},
      {"a gap during replay drops the rest of the buffer",
       {{100, 105, 99}, {107, 110, 106}, {111, 115, 110}},
       true,
       {},
       false,
       105,
       0,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook book;
    BinSyncer s{book};
    s.start();
    EXPECT_TRUE(s.fetching());
    // None of these may ask for a snapshot, because start has already marked one as under way.
    for (Ids ids : c.buffered) EXPECT_FALSE(s.onDiff(diff(ids)));
    EXPECT_FALSE(s.loaded());
    EXPECT_FALSE(book.ready());
    EXPECT_EQ(s.buffered(), c.buffered.size());
    EXPECT_EQ(snapshot(s, 100), c.wantRefetch);
    for (const Live& l : c.live) {
      // Only the diff that reveals a gap returns true. Those after it return false, since a second
      // request would duplicate the fetch already under way.
      EXPECT_EQ(s.onDiff(diff(l.ids)), l.wantFetch) << l.ids.first << "," << l.ids.final;
    }
    EXPECT_EQ(s.loaded(), c.wantReady);
    EXPECT_EQ(book.ready(), c.wantReady);
    EXPECT_EQ(s.lastU(), c.wantLastU);
    EXPECT_EQ(s.buffered(), c.wantBuffered);
    EXPECT_EQ(s.fetching(), c.wantFetching);
    EXPECT_THAT(bidPrices(book), ElementsAreArray(c.wantBids));
  }
}

TEST(BinSyncerTest, GapBufferFeedsTheNextSnapshot) {
  OrderBook book;
  BinSyncer s{book};
  s.start();
  EXPECT_FALSE(snapshot(s, 100));
  EXPECT_FALSE(s.onDiff(diff({100, 110, 99})));
  EXPECT_TRUE(s.onDiff(diff({115, 120, 114})));  // gap: book reset, this diff kept
  EXPECT_FALSE(s.onDiff(diff({121, 125, 120})));
  EXPECT_FALSE(snapshot(s, 118));  // (115,120) bridges 118, (121,125) follows
  EXPECT_TRUE(book.ready());
  EXPECT_EQ(s.lastU(), 125);
  EXPECT_FALSE(s.fetching());
  EXPECT_THAT(bidPrices(book), ElementsAreArray({125.0, 120.0, 1.0}));  // 110 went with the reset
  // A new connection lifetime drops everything and marks a fetch under way.
  s.start();
  EXPECT_FALSE(book.ready());
  EXPECT_FALSE(s.loaded());
  EXPECT_TRUE(s.fetching());
  // Its prev, 125, equals the last id from before the restart, yet it must wait: the old position
  // in the sequence no longer counts.
  EXPECT_FALSE(s.onDiff(diff({126, 130, 125})));
  EXPECT_EQ(s.buffered(), 1u);
}

TEST(BinSyncerTest, BufferHoldsAtMostFiveThousandDiffs) {
  OrderBook book;
  BinSyncer s{book};
  s.start();
  // A continuous chain 100..5099, then 5100 which no longer fits.
  for (std::int64_t i = 0; i < 5000; ++i) EXPECT_FALSE(s.onDiff(diff({100 + i, 100 + i, 99 + i})));
  // A diff that finds the buffer full is dropped without asking for a fetch, so the loss stays
  // unnoticed until a later diff fails to chain.
  EXPECT_FALSE(s.onDiff(diff({5100, 5100, 5099})));
  EXPECT_EQ(s.buffered(), BinSyncer::kMaxBuffered);
  EXPECT_FALSE(snapshot(s, 100));
  // 5099 rather than 5100 shows that the newest diff was lost and the oldest kept. Dropping the
  // oldest would have removed 100, which bridges the snapshot.
  EXPECT_EQ(s.lastU(), 5099);
  // The dropped diff shows up as a gap once live diffs resume.
  EXPECT_TRUE(s.onDiff(diff({5101, 5101, 5100})));
  EXPECT_FALSE(book.ready());
}

// A diff next in sequence is read from its message's texts; one that waits for a snapshot
// (before one, or the diff that broke the sequence) keeps a copy, for the decoder's texts die
// with the message.
TEST(BinSyncerTest, WaitingDiffsOutliveTheirMessage) {
  OrderBook book;
  BinSyncer s{book};
  s.start();
  std::string message;
  auto onDiff = [&](Ids ids, std::string_view price) {
    message = "[\"" + std::string(price) + "\",\"0.25\"]";
    const std::string_view m = message;
    // Both texts are views into message. For "12345.678", nine characters long, the price starts
    // at offset 2 and the size at 9 + 5 = 14, past the closing quote, comma and opening quote.
    TextRow row{{m.substr(2, price.size()), m.substr(price.size() + 5, 4), {}}, 2};
    bool fetch = s.onDiff(DepthDiffView{ids.first, ids.final, ids.prev, std::span(&row, 1), {}});
    // Overwrites the same characters in place, so a row that was still viewed instead of copied
    // would read as x and spoil the expected prices.
    message.assign(message.size(), 'x');
    return fetch;
  };
  auto bids = [&] { return book.view(10, 25).value_or(BookView{}).bids; };
  EXPECT_FALSE(onDiff({100, 100, 99}, "12345.678"));
  EXPECT_FALSE(snapshot(s, 100));
  // Its prev, 100, matches the last applied diff, so this one goes straight into the book without
  // being buffered.
  EXPECT_FALSE(onDiff({101, 101, 100}, "12346.5"));
  EXPECT_THAT(bids(),
              ElementsAreArray({Level{12346.5, 0.25}, Level{12345.678, 0.25}, Level{1, 1}}));
  EXPECT_TRUE(onDiff({103, 103, 102}, "12347.25"));  // a gap: kept for the next snapshot
  EXPECT_FALSE(snapshot(s, 103));
  EXPECT_THAT(bids(), ElementsAreArray({Level{12347.25, 0.25}, Level{1, 1}}));
}

// ---- Recorded sessions ----------------------------------------------------------------------

struct RecordedDiff {
  std::int64_t first, final, prev;
  // Owned strings, because simdjson's views belong to the parser and end with its next parse.
  std::vector<std::pair<std::string, std::string>> bids, asks;
};

struct RecordedSnapshot {
  std::int64_t id = 0;
  std::vector<std::pair<std::string, std::string>> bids, asks;
};

bool readRows(simdjson::dom::element e, std::vector<std::pair<std::string, std::string>>& out) {
  simdjson::dom::array arr;
  // A simdjson get returns an error code, so a true condition means failure.
  if (e.get(arr)) return false;
  for (simdjson::dom::element row : arr) {
    simdjson::dom::array cells;
    std::string_view p, q;
    // Cells beyond the second are ignored. On a bad row, those already read stay in out.
    if (row.get(cells) || cells.at(0).get(p) || cells.at(1).get(q)) return false;
    out.emplace_back(std::string(p), std::string(q));
  }
  return true;
}

// A "depthUpdate" object (the combined stream's "data"); false for any other event.
bool readDiff(simdjson::dom::element data, std::string& symbol, RecordedDiff& d) {
  std::string_view type, sym;
  if (data["e"].get(type) || type != "depthUpdate") return false;
  // From here on the event is known to be a depth diff, so a missing or mistyped member fails the
  // test instead of returning false.
  EXPECT_EQ(data["s"].get(sym), simdjson::SUCCESS);
  symbol = std::string(sym);
  EXPECT_EQ(data["U"].get(d.first), simdjson::SUCCESS);
  EXPECT_EQ(data["u"].get(d.final), simdjson::SUCCESS);
  EXPECT_EQ(data["pu"].get(d.prev), simdjson::SUCCESS);
  EXPECT_TRUE(readRows(data["b"], d.bids));
  EXPECT_TRUE(readRows(data["a"], d.asks));
  return true;
}

bool readSnapshot(simdjson::dom::element body, RecordedSnapshot& s) {
  // The missing id is how the gzip replay tells other lines from snapshots, so it is not a test
  // failure here.
  if (body["lastUpdateId"].get(s.id)) return false;
  EXPECT_TRUE(readRows(body["bids"], s.bids));
  EXPECT_TRUE(readRows(body["asks"], s.asks));
  return true;
}

// The result views the strings of its argument, which must outlive it.
std::vector<TextRow> textRows(const std::vector<std::pair<std::string, std::string>>& in) {
  std::vector<TextRow> out;
  for (const auto& [p, q] : in) out.push_back(TextRow{{p, q, {}}, 2});
  return out;
}

// Every event of one symbol's session, in arrival order.
struct Event {
  // Tells which of the two members below is filled. Check it before reading diff, whose ids have
  // no initial value.
  bool isSnapshot = false;
  RecordedDiff diff;
  RecordedSnapshot snap;
};

// The book rebuilt without the synchroniser: the snapshot, then every diff that does not end
// before it, checking the chain on the way.
struct Rebuild {
  std::map<double, double> bids, asks;
  int applied = 0;

  static void apply(std::map<double, double>& m,
                    const std::vector<std::pair<std::string, std::string>>& rows, bool snapshot) {
    // Size 0 in a diff removes the price, and removing an absent one does nothing. In a snapshot
    // such a row is skipped.
    for (const auto& [p, q] : rows) {
      double price = std::strtod(p.c_str(), nullptr), size = std::strtod(q.c_str(), nullptr);
      if (size > 0) {
        m[price] = size;
      } else if (!snapshot) {
        m.erase(price);
      }
    }
  }

  explicit Rebuild(const std::vector<Event>& events) {
    const RecordedSnapshot* snap = nullptr;
    for (const Event& e : events) {
      // If a session holds several snapshots, the last one is used.
      if (e.isSnapshot) snap = &e.snap;
    }
    if (!snap) {
      // ADD_FAILURE does not stop the test. Returning with applied at 0 makes the ASSERT_GT in
      // replay end this session.
      ADD_FAILURE() << "no snapshot";
      return;
    }
    apply(bids, snap->bids, true);
    apply(asks, snap->asks, true);
    std::int64_t last = 0;
    bool first = true;
    for (const Event& e : events) {
      // Chosen by id, not by arrival, so diffs that arrived before the snapshot count too. One
      // ending exactly at the snapshot id is kept, as in the syncer.
      if (e.isSnapshot || e.diff.final < snap->id) continue;
      if (first) {
        EXPECT_LE(e.diff.first, snap->id) << "the recording does not bridge its snapshot";
        first = false;
      } else {
        EXPECT_EQ(e.diff.prev, last) << "the recording has a gap";
      }
      last = e.diff.final;
      apply(bids, e.diff.bids, false);
      apply(asks, e.diff.asks, false);
      ++applied;
    }
  }
};

// Returns void because the ASSERT macros need it. A fatal failure leaves only this function, so
// the caller goes on to its next session.
void replay(const std::string& name, const std::vector<Event>& events) {
  SCOPED_TRACE(name);
  Rebuild want(events);
  // Guards against a comparison that passes because hardly any diff was applied.
  ASSERT_GT(want.applied, 10);
  OrderBook book;
  BinSyncer s{book};
  s.start();
  for (const Event& e : events) {
    if (e.isSnapshot) {
      auto b = textRows(e.snap.bids), a = textRows(e.snap.asks);
      // Diffs buffered so far are replayed inside this call, so a gap among them shows up here.
      ASSERT_FALSE(s.onSnapshot(e.snap.id, b, a));
      ASSERT_TRUE(book.ready());
    } else {
      auto b = textRows(e.diff.bids), a = textRows(e.diff.asks);
      // As the connector hands them over: rows that die with the message.
      ASSERT_FALSE(s.onDiff(DepthDiffView{e.diff.first, e.diff.final, e.diff.prev, b, a}))
          << "gap at u=" << e.diff.final;
    }
  }
  ASSERT_TRUE(book.ready());
  EXPECT_FALSE(s.fetching());
  // A depth this large takes in the whole book, so errors far from the top are found as well.
  auto v = book.view(1 << 20, 25);
  ASSERT_TRUE(v);
  std::vector<Level> wantBids, wantAsks;
  // The view lists bids from the highest price down while the map ascends, hence the reverse walk.
  // Asks already match the map's order.
  for (auto it = want.bids.rbegin(); it != want.bids.rend(); ++it)
    wantBids.push_back({it->first, it->second});
  for (auto [p, q] : want.asks) wantAsks.push_back({p, q});
  EXPECT_EQ(v->bids, wantBids);
  EXPECT_EQ(v->asks, wantAsks);
}

std::string binanceDir() { return test::sharedDataDir() + "/real/binance_usdm/"; }

// The recordings live beside the checkout, not in it; without them there is nothing to replay.
#define SKIP_WITHOUT_RECORDINGS()                   \
  if (!std::filesystem::is_directory(binanceDir())) \
  GTEST_SKIP() << "recorded Binance sessions not found at " << binanceDir()

// "<url> -> <ts>: <json>" per snapshot and "<ts>: <json>" per received frame; the snapshot is
// delivered at its receive time among the frames, as a fetch task would.
std::map<std::string, std::vector<Event>> loadCryptofeed(const std::string& stem) {
  std::map<std::string, std::vector<Event>> bySymbol;
  std::vector<std::pair<double, std::pair<std::string, Event>>> timeline;
  simdjson::dom::parser parser;
  {
    std::ifstream in(binanceDir() + stem + ".http." +
                     (stem.find("04-17") != std::string::npos ? "4.0" : "0.0"));
    EXPECT_TRUE(in) << stem;
    std::string line;
    while (std::getline(in, line)) {
      auto sym = line.find("symbol="), arrow = line.find(" -> "), colon = line.find(": {");
      if (sym == std::string::npos || arrow == std::string::npos || colon == std::string::npos)
        continue;
      // With "symbol=" at 10 and the next & at 24, the length is 24 - 10 - 7 = 7, as for BTCUSDT.
      std::string symbol = line.substr(sym + 7, line.find('&', sym) - sym - 7);
      double ts = std::strtod(line.c_str() + arrow + 4, nullptr);
      simdjson::dom::element doc;
      // The substring starts at the brace, two characters after the colon. The document lives in
      // the parser until its next parse, so readSnapshot copies what it needs first.
      EXPECT_EQ(parser.parse(line.substr(colon + 2)).get(doc), simdjson::SUCCESS);
      Event e;
      e.isSnapshot = true;
      EXPECT_TRUE(readSnapshot(doc, e.snap));
      timeline.push_back({ts, {symbol, std::move(e)}});
    }
  }
  {
    std::ifstream in(binanceDir() + stem + ".ws." +
                     (stem.find("04-17") != std::string::npos ? "5.0" : "1.0"));
    EXPECT_TRUE(in) << stem;
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(": {");
      if (colon == std::string::npos || line.find(" <- ") != std::string::npos) continue;
      double ts = std::strtod(line.c_str(), nullptr);
      simdjson::dom::element doc, data;
      // Frames that do not parse or have no "data" are passed over, whereas a snapshot line that
      // does not parse fails the test.
      if (parser.parse(line.substr(colon + 2)).get(doc) || doc["data"].get(data)) continue;
      Event e;
      std::string symbol;
      if (!readDiff(data, symbol, e.diff)) continue;
      timeline.push_back({ts, {symbol, std::move(e)}});
    }
  }
  // Must be stable: frames with equal times have to keep their file order or the chain breaks.
  // Snapshots were added first, so they win a tie with a frame.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [ts, ev] : timeline) bySymbol[ev.first].push_back(std::move(ev.second));
  return bySymbol;
}

TEST(BinSyncerReplayTest, CryptofeedCapturesStayInSequence) {
  SKIP_WITHOUT_RECORDINGS();
  for (std::string stem :
       {"cryptofeed_2021-07-22_BINANCE_FUTURES", "cryptofeed_2021-04-17_BINANCE_FUTURES"}) {
    auto bySymbol = loadCryptofeed(stem);
    // Catches a symbol lost while parsing, which the loop below would otherwise not notice.
    EXPECT_EQ(bySymbol.size(), 4u) << stem;
    for (const auto& [symbol, events] : bySymbol) replay(stem + " " + symbol, events);
  }
}

// "<ns> <json>" per line, gzip-compressed; the inline snapshot arrives after the diffs that
// bridge it, so those wait in the buffer.
TEST(BinSyncerReplayTest, HftbacktestCapturesBufferUntilTheSnapshot) {
  SKIP_WITHOUT_RECORDINGS();
  for (std::string file :
       {"hftbacktest_usdm_btcusdt_20240808.gz", "hftbacktest_usdm_ethusdt_20240808.gz"}) {
    std::string cmd = "gzip -dc '" + binanceDir() + file + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<Event> events;
    simdjson::dom::parser parser;
    std::string line;
    char chunk[1 << 16];
    int diffsBeforeSnapshot = 0;
    bool sawSnapshot = false;
    // An ASSERT in this lambda leaves only the lambda, so reading continues with the next line.
    auto handle = [&](const std::string& l) {
      auto sp = l.find(' ');
      if (sp == std::string::npos) return;
      simdjson::dom::element doc, data;
      ASSERT_EQ(parser.parse(l.substr(sp + 1)).get(doc), simdjson::SUCCESS);
      Event e;
      // A line with "data" is a stream frame. Without it the line is tried as an inline snapshot,
      // and otherwise ignored.
      if (doc["data"].get(data) == simdjson::SUCCESS) {
        std::string symbol;
        if (!readDiff(data, symbol, e.diff)) return;
        // Counted to prove that the recording really exercises the buffer; the check after the
        // loop requires at least one.
        if (!sawSnapshot) ++diffsBeforeSnapshot;
      } else if (readSnapshot(doc, e.snap)) {
        e.isSnapshot = true;
        sawSnapshot = true;
      } else {
        return;
      }
      events.push_back(std::move(e));
    };
    while (std::fgets(chunk, sizeof chunk, pipe)) {
      // fgets returns at most 65535 characters, so a longer line arrives in pieces and is handled
      // only once its newline is seen.
      line += chunk;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        handle(line);
        line.clear();
      }
    }
    // The last line may lack a newline, in which case the loop has not handled it.
    if (!line.empty()) handle(line);
    // The status is that of gzip, so a damaged or missing file fails here.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_TRUE(sawSnapshot) << file;
    EXPECT_GT(diffsBeforeSnapshot, 0) << file;
    replay(file, events);
  }
}

}  // namespace
}  // namespace feed
