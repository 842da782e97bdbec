// The generator's book: see synth_book.h.
#include "synth_book.h"

#include <charconv>
#include <iterator>
#include <set>

namespace feedload {

namespace {
constexpr std::int64_t kMid = 6'500'000;  // 65000.00
}

SynthBook::SynthBook(std::uint64_t seed, int levels)
    : rng_(seed), mid_(kMid), spread_(2 * static_cast<std::int64_t>(levels)), levels_(levels) {
  for (int i = 0; i < levels; ++i) {
    bids_[mid_ - 1 - 2 * i] = lots();
    asks_[mid_ + 1 + 2 * i] = lots();
  }
}

std::size_t SynthBook::depthIndex(std::size_t count) {
  std::uint64_t r = rng_();
  // A map has no random access: deep picks walk the side, so they are kept rare.
  std::size_t idx = (r & 15) != 0 ? (r >> 8) % 50 : (r >> 8) % count;
  return idx < count ? idx : count - 1;
}

LevelChange SynthBook::change(bool bid) {
  auto apply = [&](auto& side) -> LevelChange {
    int n = static_cast<int>(side.size());
    std::uint64_t r = rng_() % 10;
    // Remove when the side has grown, add when it has shrunk, else mostly modify.
    bool remove = n > 1 && (n > levels_ + 50 || (n >= levels_ - 50 && r < 2));
    bool add = !remove && (n < levels_ - 50 || r < 4);
    if (add) {
      std::uint64_t a = rng_();
      std::int64_t off =
          1 + static_cast<std::int64_t>((a & 1) ? (a >> 8) % 100 : (a >> 8) % spread_);
      std::int64_t price = bid ? mid_ - off : mid_ + off;
      std::int64_t size = lots();
      side[price] = size;
      return {bid, price, size};
    }
    auto it = std::next(side.begin(), static_cast<std::ptrdiff_t>(depthIndex(side.size())));
    std::int64_t price = it->first;
    if (remove) {
      side.erase(it);
      return {bid, price, 0};
    }
    it->second = lots();
    return {bid, price, it->second};
  };
  return bid ? apply(bids_) : apply(asks_);
}

std::vector<LevelChange> SynthBook::step(int count) {
  // One change per level: a frame names each price once, with its final size.
  std::vector<LevelChange> out;
  std::set<std::pair<bool, std::int64_t>> seen;
  int guard = 0;
  while (static_cast<int>(out.size()) < count && guard++ < 20 * count) {
    LevelChange c = change((rng_() & 1) != 0);
    if (!seen.insert({c.bid, c.price}).second) {
      // Already in this frame: undo nothing, just report the level's final state once.
      for (auto& prev : out)
        if (prev.bid == c.bid && prev.price == c.price) prev.size = c.size;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void appendPrice(std::string& out, std::int64_t ticks) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ticks / 100);
  *end++ = '.';
  *end++ = static_cast<char>('0' + (ticks / 10) % 10);
  *end++ = static_cast<char>('0' + ticks % 10);
  out.append(buf, end);
}

void appendSize(std::string& out, std::int64_t lots) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, lots / 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + (lots / 100) % 10);
  *end++ = static_cast<char>('0' + (lots / 10) % 10);
  *end++ = static_cast<char>('0' + lots % 10);
  out.append(buf, end);
}

double priceValue(std::int64_t ticks) {
  std::string s;
  appendPrice(s, ticks);
  return std::stod(s);
}

double sizeValue(std::int64_t lots) {
  std::string s;
  appendSize(s, lots);
  return std::stod(s);
}

}  // namespace feedload
