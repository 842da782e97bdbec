// Sequencing of Binance depth diffs against REST snapshots; no I/O, the connector fetches.
#include "venues/binance/sync.h"

#include <utility>

namespace feed {
namespace {

DepthDiffView viewOf(const DepthDiff& d) {
  return {d.firstId, d.finalId, d.prevId, d.bids.rows(), d.asks.rows()};
}

}  // namespace

void BinSyncer::reset() {
  book_.reset();
  buf_.clear();
  loaded_ = false;
  first_ = false;
}

void BinSyncer::start() {
  reset();
  fetching_ = true;
}

bool BinSyncer::process(const DepthDiffView& d) {
  // Older than the snapshot as a whole: checked for every diff, not only the first.
  if (d.finalId < snapId_) return true;
  if (first_) {
    if (d.firstId > snapId_) return false;  // updates between snapshot and diff are missing
    first_ = false;
  } else if (d.prevId != lastU_) {
    return false;
  }
  book_.applyLevels(d.bids, d.asks);
  lastU_ = d.finalId;
  return true;
}

template <class Own>
bool BinSyncer::take(const DepthDiffView& d, Own own) {
  if (!loaded_) {
    // A full buffer drops silently: if the lost diffs mattered, replay finds the gap.
    if (buf_.size() < kMaxBuffered) buf_.push_back(own());
    return false;
  }
  if (process(d)) return false;
  bool fetch = resync();
  buf_.push_back(own());  // the next snapshot sees this diff first
  return fetch;
}

bool BinSyncer::onDiff(const DepthDiffView& d) {
  return take(d, [&] {
    return DepthDiff{d.firstId, d.finalId, d.prevId, OwnedRows(d.bids), OwnedRows(d.asks)};
  });
}

// own() runs at most once, after the last use of the view.
bool BinSyncer::onDiff(DepthDiff d) {
  return take(viewOf(d), [&] { return std::move(d); });
}

bool BinSyncer::resync() {
  reset();
  if (fetching_) return false;
  fetching_ = true;
  return true;
}

bool BinSyncer::onSnapshot(std::int64_t id, std::span<const TextRow> bids,
                           std::span<const TextRow> asks) {
  book_.applySnapshot(bids, asks, snapshotLevels_);
  loaded_ = true;
  first_ = true;
  snapId_ = id;
  lastU_ = id;
  std::vector<DepthDiff> pending = std::move(buf_);
  buf_.clear();
  for (const DepthDiff& d : pending) {
    if (!process(viewOf(d))) {
      reset();  // fetching_ stays set: the caller fetches again
      return true;
    }
  }
  fetching_ = false;
  return false;
}

bool BinSyncer::loaded() const { return loaded_; }

bool BinSyncer::fetching() const { return fetching_; }

std::size_t BinSyncer::buffered() const { return buf_.size(); }

std::int64_t BinSyncer::lastU() const { return lastU_; }

}  // namespace feed
