// The websocket wire format, client side: see ws_protocol.h.
#include "net/ws_protocol.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <simdjson.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <random>

namespace feed::net::ws {
namespace {

using boost::beast::websocket::error;

std::string base64(const unsigned char* data, std::size_t size) {
  // The length rounds up to whole groups of three bytes: 16 bytes give 4 * (18 / 3) = 24
  // characters. EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

void randomBytes(void* out, std::size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1) return;
  std::random_device rd;  // OpenSSL's generator failed: the kernel's, by another road
  auto* p = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(rd());
}

// Codes a peer may put on the wire. 1005 is refused here, so a ClosePayload that parsed without
// error and holds 1005 had an empty payload.
bool validCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string makeKey() {
  unsigned char raw[16];
  randomBytes(raw, sizeof raw);
  return base64(raw, sizeof raw);
}

// The key is hashed as its base64 text, not decoded first. SHA-1 gives 20 bytes, hence an answer
// of 28 characters.
std::string acceptFor(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(key.size() + kGuid.size());
  text.append(key).append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, size);
}

// Checks that need only the first two bytes come before the wait for the extended length, so a bad
// frame fails as early as possible. Nothing is consumed: the caller may pass the same bytes again
// with more behind them.
std::optional<FrameHead> parseHead(std::string_view bytes, boost::system::error_code& ec) {
  ec = {};
  if (bytes.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  FrameHead h;
  h.fin = (p[0] & 0x80) != 0;
  if (p[0] & 0x70) {  // no extension was negotiated
    ec = error::bad_reserved_bits;
    return std::nullopt;
  }
  const auto op = static_cast<std::uint8_t>(p[0] & 0x0f);
  if (op > 0xa || (op > 0x2 && op < 0x8)) {
    ec = error::bad_opcode;
    return std::nullopt;
  }
  h.opcode = static_cast<Opcode>(op);
  if (p[1] & 0x80) {  // servers never mask
    ec = error::bad_masked_frame;
    return std::nullopt;
  }
  const unsigned len7 = p[1] & 0x7f;
  // Values 126 and 127 are markers, not lengths: the real length follows in two or eight bytes.
  h.headSize = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  if (isControl(h.opcode)) {
    if (!h.fin) {
      ec = error::bad_control_fragment;
      return std::nullopt;
    }
    if (len7 > 125) {
      ec = error::bad_control_size;
      return std::nullopt;
    }
  }
  if (bytes.size() < h.headSize) return std::nullopt;
  if (len7 < 126) {
    h.payloadSize = len7;
  } else if (len7 == 126) {
    h.payloadSize = readBigEndian(p + 2, 2);
    if (h.payloadSize < 126) ec = error::bad_size;
  } else {
    h.payloadSize = readBigEndian(p + 2, 8);
    // The eight-byte form must hold at least 65536, and its top bit must be clear.
    if (h.payloadSize <= 0xffff || (h.payloadSize >> 63) != 0) ec = error::bad_size;
  }
  if (ec) return std::nullopt;
  return h;
}

FrameReader::FrameReader(std::uint64_t maxMessage)
    : buf_(kReadChunk, '\0'), maxMessage_(maxMessage) {}

// The bytes behind control() live in this buffer, and both the reset and the move let them be
// overwritten. Use or copy a control payload before asking for space again.
std::span<char> FrameReader::space() {
  // Taken bytes are forgotten; the rest moves to the front when the room behind it runs short.
  // Only heads and control frames (at most 137 bytes) wait whole in the buffer: payloads of data
  // frames leave it as they come.
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (buf_.size() - end_ < kReadChunk / 4) {
    // With the initial 64 KiB buffer this runs once less than 16 KiB is free behind end_.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::preload(std::string_view bytes) {
  auto room = space();
  if (bytes.size() > room.size()) {
    // Growing keeps the bytes already buffered, but may move them, so room is taken again
    // afterwards.
    buf_.resize(end_ + bytes.size());
    room = {buf_.data() + end_, bytes.size()};
  }
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Alternates between two states: inside a data frame it moves payload to out, otherwise it parses
// a head. Control frames leave inMessage_ and out untouched, so after a ping between two fragments
// the caller goes on with the same out.
FrameReader::Step FrameReader::next(std::string& out, std::size_t padding,
                                    boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    if (inFrame_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, payloadLeft_));
      out.append(buf_.data() + pos_, n);
      pos_ += n;
      payloadLeft_ -= n;
      // A frame with an empty payload has nothing left at once and completes here without another
      // read.
      if (payloadLeft_ > 0) return Step::more;
      inFrame_ = false;
      if (frameFin_) {
        inMessage_ = false;
        // Checked over the whole message, not frame by frame, because a character may be split
        // between two fragments.
        if (messageText_ && !validUtf8(out)) {
          ec = error::bad_frame_payload;
          return Step::failed;
        }
        return Step::message;
      }
    }
    const std::string_view avail(buf_.data() + pos_, end_ - pos_);
    auto head = parseHead(avail, ec);
    if (!head) return ec ? Step::failed : Step::more;
    if (isControl(head->opcode)) {
      const std::size_t size = head->headSize + head->payloadSize;
      // pos_ has not moved, so the next call parses this head again with more bytes behind it.
      if (avail.size() < size) return Step::more;
      pos_ += size;
      control_ = avail.substr(head->headSize, head->payloadSize);
      if (head->opcode == Opcode::pong) continue;  // never asked for: nothing to do
      return head->opcode == Opcode::ping ? Step::ping : Step::close;
    }
    if (head->opcode == Opcode::continuation) {
      if (!inMessage_) ec = error::bad_continuation;
    } else if (inMessage_) {
      ec = error::bad_data_frame;
    } else {
      inMessage_ = true;
      messageText_ = head->opcode == Opcode::text;
    }
    // Compares with the room left, counting earlier fragments: with a limit of 100 and 70 bytes in
    // out, a payload of 31 fails before any of it is copied. The min keeps the subtraction from
    // wrapping when out is already past the limit.
    if (!ec && head->payloadSize > maxMessage_ - std::min<std::uint64_t>(out.size(), maxMessage_))
      ec = error::message_too_big;
    if (ec) return Step::failed;
    // Reserving the whole frame now means its payload arrives without reallocation, and the
    // padding is there when the message ends.
    out.reserve(out.size() + static_cast<std::size_t>(head->payloadSize) + padding);
    pos_ += head->headSize;
    payloadLeft_ = head->payloadSize;
    frameFin_ = head->fin;
    inFrame_ = true;
  }
}

// Appends, so several frames can share one buffer and one write. payload must not point into out:
// the resize may move that memory before the payload is read.
void appendFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t maskKey) {
  const std::size_t n = payload.size();
  // Room for the longest head: 2 bytes, 8 of extended length and 4 of key.
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(op));
  // The top bit of the second byte marks the frame as masked. A payload of 5 gives 0x85; one of
  // 300 gives 0xFE 0x01 0x2C.
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xffff) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> shift);
  }
  unsigned char key[4];
  std::memcpy(key, &maskKey, 4);
  std::memcpy(head + h, key, 4);
  h += 4;

  const std::size_t start = out.size();
  out.resize(start + h + n);
  char* dst = out.data() + start;
  std::memcpy(dst, head, h);
  dst += h;
  // Eight bytes at a time: the key repeats every four, so it lines up at every eighth byte too.
  std::uint64_t key8;
  std::memcpy(&key8, key, 4);
  std::memcpy(reinterpret_cast<char*>(&key8) + 4, key, 4);
  const char* src = payload.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= key8;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so the key is back at its first byte: of 11 bytes, the last three
  // use key[0] to key[2].
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(key[i & 3]));
}

void appendClose(std::string& out, std::uint16_t code, std::uint32_t maskKey) {
  // High byte first: 1002 goes out as 0x03 0xEA.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  appendFrame(out, Opcode::close, std::string_view(payload, 2), maskKey);
}

void MaskKeys::refill() {
  // Fills the whole block. at_ starts at kBlock, so the first next() comes here before any key is
  // handed out.
  randomBytes(keys_, sizeof keys_);
  at_ = 0;
}

std::uint16_t failureCloseCode(const boost::system::error_code& ec) {
  if (ec == error::message_too_big) return 1009;
  if (ec == error::bad_frame_payload || ec == error::bad_close_payload) return 1007;
  return 1002;
}

// On an error the result still carries what was read up to that point, so ec must be looked at
// before code or reason is relied on.
ClosePayload parseClose(std::string_view payload, boost::system::error_code& ec) {
  ec = {};
  ClosePayload c;
  if (payload.empty()) return c;
  if (payload.size() == 1) {
    ec = error::bad_close_size;
    return c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  c.code = static_cast<std::uint16_t>(readBigEndian(p, 2));
  if (!validCloseCode(c.code)) {
    ec = error::bad_close_code;
    return c;
  }
  // Copied, so the reason outlives the read buffer the payload points into.
  c.reason.assign(payload.substr(2));
  if (!validUtf8(c.reason)) ec = error::bad_close_payload;
  return c;
}

bool validUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace feed::net::ws
