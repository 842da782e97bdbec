// The websocket wire format as the client writes and reads it: handshake keys, frame heads from
// a server, masked frames to it, close payloads.
#include "net/ws_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "net_test_server.h"

namespace feed::net::ws {
namespace {

using boost::beast::websocket::error;

// Takes ints so that bytes above 0x7f can be listed without a narrowing error. Zero bytes are
// kept, because each value is pushed singly and never read as a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The accept value depends on the key alone, so a fixed pair can check it. Keys are random: 16
// bytes make six groups of up to three, and 6 * 4 gives the 24 characters.
TEST(WsProtocolTest, AcceptIsTheExampleOfTheStandardAndKeysDiffer) {
  EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string a = makeKey(), b = makeKey();
  EXPECT_EQ(a.size(), 24u);  // 16 bytes in base64
  EXPECT_NE(a, b);
}

// The sizes stand on both sides of each change of length form: 125 fits the seven bits, 126 and
// 65535 take two more bytes, 65536 takes eight more. That gives heads of 2, 4 and 10 bytes.
TEST(WsProtocolTest, HeadsAServerMaySend) {
  struct Case {
    std::string wire;
    bool fin;
    Opcode op;
    std::uint64_t size;
    std::size_t headSize;
  } cases[] = {
      {bytes({0x81, 0x05}), true, Opcode::text, 5, 2},
      {bytes({0x02, 0x00}), false, Opcode::binary, 0, 2},
      {bytes({0x80, 0x7d}), true, Opcode::continuation, 125, 2},
      {bytes({0x82, 0x7e, 0x00, 0x7e}), true, Opcode::binary, 126, 4},
      {bytes({0x82, 0x7e, 0xff, 0xff}), true, Opcode::binary, 65535, 4},
      {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), true, Opcode::binary, 65536, 10},
      {bytes({0x89, 0x7d}), true, Opcode::ping, 125, 2},
      {bytes({0x88, 0x00}), true, Opcode::close, 0, 2},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    auto h = parseHead(c.wire, ec);
    ASSERT_TRUE(h) << ec.message();
    EXPECT_EQ(h->fin, c.fin);
    EXPECT_EQ(h->opcode, c.op);
    EXPECT_EQ(h->payloadSize, c.size);
    EXPECT_EQ(h->headSize, c.headSize);
    // Every shorter prefix asks for more bytes, never for an error.
    for (std::size_t n = 0; n < c.headSize; ++n) {
      // An empty result with a clear ec is how parseHead says the head is incomplete, and n = 0
      // covers the empty input too.
      EXPECT_FALSE(parseHead(std::string_view(c.wire).substr(0, n), ec));
      EXPECT_FALSE(ec) << n;
    }
  }
}

// The three bad_size rows are 125 in the 16-bit form, 65535 in the 64-bit form, and a 64-bit
// length with its top bit set. The ping of 126 bytes uses the right form for its length, so it
// breaks just the 125-byte limit on control frames.
TEST(WsProtocolTest, HeadsNoServerMaySend) {
  struct Case {
    std::string wire;
    error why;
  } cases[] = {
      {bytes({0xc1, 0x00}), error::bad_reserved_bits},  // compression was not negotiated
      {bytes({0x83, 0x00}), error::bad_opcode},
      {bytes({0x8b, 0x00}), error::bad_opcode},
      {bytes({0x81, 0x81, 1, 2, 3, 4, 0}), error::bad_masked_frame},
      {bytes({0x09, 0x00}), error::bad_control_fragment},
      {bytes({0x89, 0x7e, 0x00, 0x7e}), error::bad_control_size},
      {bytes({0x82, 0x7e, 0x00, 0x7d}), error::bad_size},
      {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), error::bad_size},
      {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), error::bad_size},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    EXPECT_FALSE(parseHead(c.wire, ec));
    EXPECT_EQ(ec, boost::system::error_code(c.why)) << ec.message();
  }
}

// Unmasks a client frame the way a server does, checking its head on the way.
std::string unmask(std::string_view frame, Opcode op, std::size_t size) {
  // Comparing the whole byte also checks that FIN is set and the reserved bits are clear.
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x80 | static_cast<unsigned>(op));
  const auto len7 = static_cast<unsigned char>(frame[1]) & 0x7f;
  EXPECT_TRUE(static_cast<unsigned char>(frame[1]) & 0x80) << "clients mask";
  // The length without the mask key: a payload of 126 bytes has a head of 4, so the frame must be
  // 4 + 4 + 126 = 134 bytes.
  const std::size_t head = len7 == 127 ? 10 : len7 == 126 ? 4 : 2;
  EXPECT_EQ(frame.size(), head + 4 + size);
  std::string out;
  // The key is four bytes used in turn, so payload byte 5 is undone with key byte 5 & 3 = 1.
  for (std::size_t i = 0; i < size; ++i)
    out.push_back(static_cast<char>(frame[head + 4 + i] ^ frame[head + (i & 3)]));
  return out;
}

TEST(WsProtocolTest, FramesToTheServerAreMaskedAtEveryLengthForm) {
  MaskKeys keys;
  // 125/126 and 65535/65536 straddle the length forms. The sizes leave remainders 1, 2 and 3 when
  // divided by four, so masking also has to stop at each place inside the key.
  for (std::size_t size : {0u, 1u, 7u, 8u, 125u, 126u, 65535u, 65536u, 70001u}) {
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    std::string wire = "prefix";  // appended, not replaced
    appendFrame(wire, Opcode::text, payload, keys.next());
    ASSERT_EQ(wire.substr(0, 6), "prefix");
    EXPECT_EQ(unmask(std::string_view(wire).substr(6), Opcode::text, size), payload) << size;
  }
  EXPECT_NE(keys.next(), keys.next());
}

TEST(WsProtocolTest, ClosePayloads) {
  // One ec serves all the calls, so a good payload must leave it clear and each refusal must
  // replace what the one before it left.
  boost::system::error_code ec;
  auto none = parseClose("", ec);
  EXPECT_FALSE(ec);
  // A close frame may be empty; 1005 then reports that no code came, which is why the same number
  // is refused below when it is sent.
  EXPECT_EQ(none.code, 1005);
  auto bye = parseClose(bytes({0x03, 0xe9}) + "bye", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(bye.code, 1001);
  EXPECT_EQ(bye.reason, "bye");
  parseClose(bytes({0x03}), ec);
  EXPECT_EQ(ec, boost::system::error_code(error::bad_close_size));
  // Each code goes out high byte first: 999 is 0x03e7, so 0x03 then 0xe7. The list takes values
  // just outside the accepted ranges as well as reserved ones between them.
  for (int code : {999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    parseClose(bytes({code >> 8, code & 0xff}), ec);
    EXPECT_EQ(ec, boost::system::error_code(error::bad_close_code)) << code;
  }
  // 0x03e8 is 1000, a good code, so the error comes from the reason: 0xc3 opens a two-byte UTF-8
  // character that never ends.
  parseClose(bytes({0x03, 0xe8, 0xc3}), ec);
  EXPECT_EQ(ec, boost::system::error_code(error::bad_close_payload));
}

// Everything the reader makes of a stream handed to it in reads of the given sizes (cycled).
std::vector<std::string> readSteps(const std::string& stream, std::vector<std::size_t> sizes,
                                   std::uint64_t maxMessage = 1u << 20) {
  FrameReader reader(maxMessage);
  std::vector<std::string> steps;
  std::string msg;
  std::size_t at = 0, turn = 0;
  // Bytes already committed are used up first: each step but more and failed goes straight back to
  // next(), and new bytes are copied in when the reader asks for them.
  for (;;) {
    boost::system::error_code ec;
    switch (reader.next(msg, 64, ec)) {
      case FrameReader::Step::message:
        steps.push_back("message " + msg);
        // Emptied after a whole message but not after a ping, which may come between two fragments
        // of one message.
        msg.clear();
        continue;
      case FrameReader::Step::ping:
        steps.push_back("ping " + std::string(reader.control()));
        continue;
      case FrameReader::Step::close:
        steps.push_back("close " + std::string(reader.control()));
        continue;
      case FrameReader::Step::failed:
        steps.push_back("failed " + ec.message());
        return steps;
      case FrameReader::Step::more:
        break;
    }
    // A stream that ends inside a frame is no error here; the list just stops at the last full
    // step.
    if (at == stream.size()) return steps;
    auto room = reader.space();
    // The reader's room and the bytes left both cap the read, so a size of 1 << 30 means as much
    // as fits. Sizes {2, 3} give reads of 2, 3, 2, 3 and so on; the list must not be empty, since
    // its size is the divisor.
    const std::size_t n = std::min({room.size(), stream.size() - at, sizes[turn++ % sizes.size()]});
    std::memcpy(room.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

TEST(WsProtocolTest, ReaderGivesTheSameStepsHoweverTheReadsCutTheStream) {
  const std::string big(200'000, 'q');
  // The ping and the pong fall between the fragments "tw" and "o", so the ping is reported before
  // "two", while the pong yields no step. The bad frame after the close shows that the reader
  // itself does not stop at a close.
  const std::string stream =
      test::wsServerFrame(0x81, "one") + test::wsServerFrame(0x02, "tw") +
      test::wsServerFrame(0x89, "p1") + test::wsServerFrame(0x8a, "unasked pong") +
      test::wsServerFrame(0x80, "o") + test::wsServerFrame(0x82, big) +
      test::wsServerFrame(0x81, std::string(300, 'm')) + test::wsServerFrame(0x81, "") +
      test::wsServerFrame(0x88, bytes({0x03, 0xe8}) + "bye") + test::wsServerFrame(0xc1, "x");
  const auto whole = readSteps(stream, {1u << 30});
  EXPECT_EQ(whole, (std::vector<std::string>{
                       "message one", "ping p1", "message two", "message " + big,
                       "message " + std::string(300, 'm'), "message ",
                       "close " + bytes({0x03, 0xe8}) + "bye",
                       "failed The WebSocket frame contained illegal reserved bits"}));
  // Reads of one byte split every head and payload, and 65536 splits the long message. The uncut
  // run, checked against the written list above, is the reference.
  for (auto sizes : std::vector<std::vector<std::size_t>>{{1}, {2, 3}, {7, 1, 4096}, {65536}}) {
    EXPECT_EQ(readSteps(stream, sizes), whole) << sizes.front();
  }
}

TEST(WsProtocolTest, ReaderRefusesAMessageAboveItsLimitBeforeItsPayloadComes) {
  // Two frames of 6 bytes: the second would take the message past 10.
  const std::string stream =
      test::wsServerFrame(0x01, "abcdef") + test::wsServerFrame(0x80, "ghijkl");
  // The first frame takes 2 + 6 = 8 bytes and the next 2 are the second head alone. It announces 6
  // more, 6 + 6 = 12 is above 10, so the refusal must come without a byte of that payload.
  EXPECT_EQ(readSteps(stream.substr(0, 8 + 2), {1u << 30}, 10),
            (std::vector<std::string>{
                "failed The WebSocket message exceeded the locally configured limit"}));
  // Ten bytes under a limit of ten pass, so the limit is inclusive.
  EXPECT_EQ(readSteps(test::wsServerFrame(0x82, "0123456789"), {1u << 30}, 10),
            (std::vector<std::string>{"message 0123456789"}));
}

}  // namespace
}  // namespace feed::net::ws
