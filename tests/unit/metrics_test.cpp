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
  m.venue(VenueKind::coinbase).messages.forEach(
      [&](std::string_view k, std::uint64_t n) { got[std::string(k)] = n; });
  EXPECT_EQ(got.size(), std::size(kCoinbaseMessageKinds));
  EXPECT_EQ(got["l2update"], 2u);
  EXPECT_EQ(got["last_match"], 1u);
  EXPECT_EQ(got["match"], 0u);
  EXPECT_EQ(got["other"], 2u);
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
