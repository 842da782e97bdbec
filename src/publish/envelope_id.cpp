// Envelope identifiers: see envelope_id.h.
#include "publish/envelope_id.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string_view>

#include "util/clock.h"

namespace feed {
namespace {

// In rising ASCII order, so that comparing two texts gives the same result as comparing their
// bytes.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

std::uint32_t randomU32() {
  std::random_device rd;
  return rd();
}

// FNV-1a: spreads the host identity over the three machine bytes.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hostIdentity() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    std::string id;
    if (f && std::getline(f, id) && !id.empty()) return id;
  }
  // The buffer starts as zeros and its last byte is not offered to gethostname, so name ends in a
  // zero even if a long host name is cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return {};
}

std::array<std::uint8_t, 3> machineBytes() {
  const std::string id = hostIdentity();
  // Without a host identity the bytes are drawn at random, so they may differ from one process
  // start to the next.
  const std::uint64_t h = id.empty() ? randomU32() : fnv1a(id);
  return {static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h)};
}

}  // namespace

std::string envelopeIdText(const EnvelopeIdBytes& b) {
  std::string out(kEnvelopeIdLength, '0');
  // Five bytes make eight characters; the last 2 bytes plus four zero bits make four more.
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::uint8_t byte : b) {
    // acc is never cleared: old bits move up and the mask drops them. Bytes 0xff 0x00 give 31, v,
    // with 3 bits over, then 28, s, with 1 over.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[o++] = kAlphabet[(acc >> bits) & 0x1f];
    }
  }
  // The bit becomes the top of the last group, so an identifier ends in 0 or g.
  out[o++] = kAlphabet[(acc << (5 - bits)) & 0x1f];  // 96 = 19 * 5 + 1: one bit left
  return out;
}

EnvelopeIdGenerator::EnvelopeIdGenerator()
    : EnvelopeIdGenerator(machineBytes(), static_cast<std::uint32_t>(getpid()),
                          randomU32() & 0xffffff) {}

EnvelopeIdGenerator::EnvelopeIdGenerator(std::array<std::uint8_t, 3> machine, std::uint32_t pid,
                                         std::uint32_t counterStart)
    : machine_(machine), pid_(static_cast<std::uint16_t>(pid)), counter_(counterStart) {}

void EnvelopeIdGenerator::reset(std::array<std::uint8_t, 3> machine, std::uint32_t pid,
                                std::uint32_t counterStart) {
  machine_ = machine;
  pid_ = static_cast<std::uint16_t>(pid);
  counter_.store(counterStart, std::memory_order_relaxed);
}

EnvelopeIdBytes EnvelopeIdGenerator::next(std::int64_t unixSeconds) {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, as threads need
  // distinct numbers and nothing else. Only the low 24 bits reach the identifier, so the numbers
  // repeat after 16777216 calls; the seconds in front keep those apart unless both fall in one
  // second.
  const std::uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto t = static_cast<std::uint32_t>(unixSeconds);
  return {static_cast<std::uint8_t>(t >> 24),
          static_cast<std::uint8_t>(t >> 16),
          static_cast<std::uint8_t>(t >> 8),
          static_cast<std::uint8_t>(t),
          machine_[0],
          machine_[1],
          machine_[2],
          static_cast<std::uint8_t>(pid_ >> 8),
          static_cast<std::uint8_t>(pid_),
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

EnvelopeIdBytes EnvelopeIdGenerator::next() { return next(wallNanos() / 1'000'000'000); }

namespace {

EnvelopeIdGenerator& processGenerator() {
  // Built at the first call, which looks up the host identity; fixEnvelopeIds also builds it that
  // way and then replaces the identity.
  static EnvelopeIdGenerator generator;
  return generator;
}

}  // namespace

std::string newEnvelopeId() { return envelopeIdText(processGenerator().next()); }

void fixEnvelopeIds() { processGenerator().reset({0, 0, 0}, 0, 0); }

}  // namespace feed
