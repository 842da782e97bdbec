// Envelope identifiers: 12 bytes (wall seconds, machine, process, counter) written as 20
// characters of lower-case base32hex, so identifiers sort as text the way their bytes do.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace feed {

using EnvelopeIdBytes = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kEnvelopeIdLength = 20;

// The text form: the 96 bits followed by four zero bits, in twenty 5-bit groups, each one
// character of "0123456789abcdefghijklmnopqrstuv".
std::string envelopeIdText(const EnvelopeIdBytes& bytes);

class EnvelopeIdGenerator {
 public:
  // Identity of this host and process, and a random counter start.
  EnvelopeIdGenerator();
  // Fixed identity for tests: three machine bytes, the process value (low 16 bits used) and
  // the counter's start (the first identifier carries start + 1).
  EnvelopeIdGenerator(std::array<std::uint8_t, 3> machine, std::uint32_t pid,
                      std::uint32_t counterStart);

  // Takes another identity and counter start; not while next() runs on another thread.
  void reset(std::array<std::uint8_t, 3> machine, std::uint32_t pid, std::uint32_t counterStart);

  // Thread-safe. unixSeconds is the wall-clock time of generation.
  EnvelopeIdBytes next(std::int64_t unixSeconds);
  EnvelopeIdBytes next();  // at the service's wall-clock time (wallNanos)

 private:
  std::array<std::uint8_t, 3> machine_;
  std::uint16_t pid_;
  std::atomic<std::uint32_t> counter_;
};

// A new identifier's text from the process-wide generator.
std::string newEnvelopeId();

// A replay's identifiers: the process-wide generator takes machine and process bytes of zero
// and a counter starting at zero, so that the identifiers, like the rest of the output, come
// out the same on every replay of a recording. Called before any identifier is made.
void fixEnvelopeIds();

}  // namespace feed
