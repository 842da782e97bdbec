// The client's side of the websocket wire format: the opening handshake's key and its expected
// answer, the head of a frame from the server, frames to the server (masked), close payloads.
// No I/O here: ws_client.cpp moves the bytes.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace feed::net::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

inline bool isControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

// A fresh Sec-WebSocket-Key (16 random bytes in base64) and the Sec-WebSocket-Accept a server
// must answer it with.
std::string makeKey();
std::string acceptFor(std::string_view key);

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::uint64_t payloadSize = 0;
  std::size_t headSize = 0;  // bytes before the payload
};

// The head of the frame that starts bytes. nullopt with ec clear: more bytes are needed; with ec
// set: a frame no server may send us (masked, reserved bits, unknown opcode, a control frame
// fragmented or above 125 bytes, a length not in its shortest form). The errors are Beast's
// websocket errors, so their texts read as before.
std::optional<FrameHead> parseHead(std::string_view bytes, boost::system::error_code& ec);

// Masks payload into a frame of its own (FIN set) appended to out. A client masks every frame;
// the key only keeps proxies from mistaking the bytes for something else, so a fast generator
// serves (see MaskKeys).
void appendFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t maskKey);

// Per-connection mask keys: xorshift seeded from the system's random source.
class MaskKeys {
 public:
  MaskKeys();
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 32);
  }

 private:
  std::uint64_t state_;
};

// A close frame's payload: no code (empty payload, reported as 1005), or a code and a UTF-8
// reason. ec is set for a payload of one byte, a code no endpoint may send, or a reason that is
// not UTF-8.
struct ClosePayload {
  std::uint16_t code = 1005;
  std::string reason;
};
ClosePayload parseClose(std::string_view payload, boost::system::error_code& ec);

// True when the text is valid UTF-8, as a text message must be.
bool validUtf8(std::string_view text);

}  // namespace feed::net::ws
