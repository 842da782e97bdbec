// The counters: labelled families that fold unknown names into the last, and snapshot failures
// by HTTP status.
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace feed {
namespace {

TEST(MetricsTest, LabelledCountersSendUnknownNamesToTheLast) {
  Metrics m;
  m.venue(VenueKind::coinbase).messages["l2update"].inc();
  m.venue(VenueKind::coinbase).messages["l2update"].inc();
  m.venue(VenueKind::coinbase).messages["last_match"].inc();
  m.venue(VenueKind::coinbase).messages["subscriptions"].inc();  // a type nobody handles
  m.venue(VenueKind::coinbase).messages[""].inc();
  std::map<std::string, std::uint64_t> got;
  m.venue(VenueKind::coinbase).messages.forEach([&](std::string_view k, std::uint64_t n) {
    got[std::string(k)] = n;
  });
  EXPECT_EQ(got.size(), std::size(kCoinbaseMessageKinds));
  EXPECT_EQ(got["l2update"], 2u);
  EXPECT_EQ(got["last_match"], 1u);
  EXPECT_EQ(got["match"], 0u);
  EXPECT_EQ(got["other"], 2u);
}

// A venue is a row of the venue table: its counters and their labels come from the row alone.
TEST(MetricsTest, EveryVenueRowHasItsCounters) {
  Metrics m;
  ASSERT_EQ(m.venues().size(), std::size(kVenueTable));
  for (const auto& row : kVenueTable) {
    const VenueCounters& c = m.venue(row.kind);
    EXPECT_EQ(c.venue, row.name);
    EXPECT_EQ(c.label, row.label);
    std::vector<std::string> kinds;
    c.messages.forEach([&](std::string_view k, std::uint64_t) { kinds.emplace_back(k); });
    EXPECT_EQ(kinds, std::vector<std::string>(row.messageKinds.begin(), row.messageKinds.end()))
        << row.name;
    EXPECT_EQ(kinds.back(), "other") << row.name << ": the last kind takes the rest";
  }
  m.venue(VenueKind::binanceFutures).reconnects.inc();
  EXPECT_EQ(m.venue(VenueKind::binanceFutures).reconnects.value(), 1u);
  EXPECT_EQ(m.venue(VenueKind::coinbase).reconnects.value(), 0u);
}

TEST(MetricsTest, SnapshotFailuresByStatus) {
  SnapshotCounters s;
  s.failedWithStatus(500);
  s.failedWithStatus(429);
  s.failedWithStatus(500);
  s.failedWithStatus(1000);  // nonsense from a broken peer: kept, but as "other"
  s.failedWithStatus(-1);
  using P = std::pair<int, std::uint64_t>;
  EXPECT_EQ(s.statuses(), (std::vector<P>{{0, 2}, {429, 1}, {500, 2}}));
}

}  // namespace
}  // namespace feed
