// The client's side of the websocket wire format: the opening handshake's key and its expected
// answer, the head of a frame from the server, messages reassembled from the server's frames,
// frames to the server (masked), close payloads. No I/O here: ws_client.cpp moves the bytes.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Reassembles the server's messages from the bytes read off the connection. The reads go
// straight into its buffer (space, then commit), and one read may bring any number of frames,
// or part of one: next() takes frame after frame until it needs more bytes.
class FrameReader {
 public:
  // One read takes up to this much: every frame that has arrived, at any rate a venue sends.
  static constexpr std::size_t kReadChunk = 64u << 10;

  explicit FrameReader(std::uint64_t maxMessage);

  // Room for the next read behind the buffered bytes, and how much of it the read filled.
  std::span<char> space();
  void commit(std::size_t n) { end_ += n; }
  // Bytes that arrived before the reads began (behind the upgrade answer).
  void preload(std::string_view bytes);

  enum class Step {
    message,  // a whole text or binary message was appended to out
    ping,     // a ping; control() is its payload
    close,    // the peer's close frame; control() is its payload
    more,     // the buffer holds no further whole step: read more
    failed,   // a frame no server may send, or a text message that is not UTF-8 (ec)
  };
  // out holds the message so far between calls that return more; the caller clears it for the
  // next message. After failed the stream is out of step for good.
  Step next(std::string& out, std::size_t padding, boost::system::error_code& ec);
  std::string_view control() const { return control_; }
  // After Step::message: whether that message was binary (until the next message begins).
  bool messageBinary() const { return !messageText_; }

  // From the peer's close on, whatever it still sends is thrown away.
  void discard() { pos_ = end_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;  // [pos_, end_) read and not yet taken
  std::uint64_t maxMessage_;
  bool inMessage_ = false, messageText_ = false;  // a message whose frames are arriving
  bool inFrame_ = false, frameFin_ = false;       // a data frame whose payload is arriving
  std::uint64_t payloadLeft_ = 0;
  std::string_view control_;
};

// Masks payload into a frame of its own (FIN set) appended to out, with a key from MaskKeys.
void appendFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t maskKey);

// A close frame carrying code and no reason, appended to out.
void appendClose(std::string& out, std::uint16_t code, std::uint32_t maskKey);

// Mask keys from OpenSSL's generator, which is seeded from the system's entropy. A key someone
// could predict would let them choose the bytes on the wire through the text we send, and so
// forge requests to a proxy or cache between us and the server. Keys are drawn a block at a
// time, so a frame costs a copy from the block rather than a call into the generator: a call
// costs about 2 µs whatever it draws, which 1024 keys (4 KiB) bring down to about 3 ns a key.
class MaskKeys {
 public:
  static constexpr std::size_t kBlock = 1024;
  std::uint32_t next() {
    if (at_ == kBlock) refill();
    return keys_[at_++];
  }

 private:
  void refill();
  std::uint32_t keys_[kBlock];
  std::size_t at_ = kBlock;
};

// The code of the close frame we send when a connection fails for ec, a failed step of
// FrameReader or parseClose: 1009 (message too big) for a message above the limit, 1007 (invalid
// payload data) for a text or close reason that is not UTF-8, 1002 (protocol error) for the rest.
std::uint16_t failureCloseCode(const boost::system::error_code& ec);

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
