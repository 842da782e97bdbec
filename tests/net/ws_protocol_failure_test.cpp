// The frame layer's side of a failed connection: which close code each frame no server may send
// earns, the close frame the client writes for it, and mask keys that do not repeat.
#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <set>
#include <string>

#include "net/ws_protocol.h"
#include "net_test_server.h"

namespace feed::net::ws {
namespace {

using boost::beast::websocket::error;
using test::wsServerFrame;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Hands the whole stream to a reader and returns the error of its first failed step (clear when
// no step failed).
boost::system::error_code firstFailure(const std::string& stream, std::uint64_t maxMessage) {
  FrameReader reader(maxMessage);
  auto room = reader.space();
  std::memcpy(room.data(), stream.data(), stream.size());
  reader.commit(stream.size());
  std::string msg;
  for (;;) {
    boost::system::error_code ec;
    switch (reader.next(msg, 64, ec)) {
      case FrameReader::Step::failed:
        return ec;
      case FrameReader::Step::more:
        return {};
      case FrameReader::Step::close:
        parseClose(reader.control(), ec);
        if (ec) return ec;
        break;
      default:
        msg.clear();
        break;
    }
  }
}

TEST(WsProtocolFailureTest, EachBrokenFrameEarnsTheCloseCodeForIt) {
  struct Case {
    const char* name;
    std::string stream;
    error why;
    std::uint16_t code;
  } cases[] = {
      {"reserved opcode", bytes({0x83, 0x00}), error::bad_opcode, 1002},
      {"reserved control opcode", bytes({0x8b, 0x00}), error::bad_opcode, 1002},
      {"reserved bits", bytes({0xc1, 0x01, 'x'}), error::bad_reserved_bits, 1002},
      {"masked frame", bytes({0x81, 0x81, 1, 2, 3, 4, 'a'}), error::bad_masked_frame, 1002},
      {"fragmented ping", bytes({0x09, 0x00}), error::bad_control_fragment, 1002},
      {"length with its top bit set", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       error::bad_size, 1002},
      {"length not in its shortest form", bytes({0x82, 0x7e, 0x00, 0x05}), error::bad_size, 1002},
      {"continuation without a message", wsServerFrame(0x80, "x"), error::bad_continuation, 1002},
      {"new message inside another", wsServerFrame(0x01, "a") + wsServerFrame(0x81, "b"),
       error::bad_data_frame, 1002},
      {"close code 1005 on the wire", wsServerFrame(0x88, bytes({0x03, 0xed})),
       error::bad_close_code, 1002},
      {"close code 999", wsServerFrame(0x88, bytes({0x03, 0xe7})), error::bad_close_code, 1002},
      {"close payload of one byte", wsServerFrame(0x88, bytes({0x03})), error::bad_close_size,
       1002},
      {"text that is not UTF-8", wsServerFrame(0x81, "caf\xc3"), error::bad_frame_payload, 1007},
      {"text broken across frames", wsServerFrame(0x01, "caf\xc3") + wsServerFrame(0x80, "("),
       error::bad_frame_payload, 1007},
      {"close reason that is not UTF-8", wsServerFrame(0x88, bytes({0x03, 0xe8, 0xff})),
       error::bad_close_payload, 1007},
      {"a 2^62-byte length", bytes({0x82, 0x7f, 0x40, 0, 0, 0, 0, 0, 0, 0}), error::message_too_big,
       1009},
      {"one byte above the limit", bytes({0x82, 0x7e, 0x04, 0x01}), error::message_too_big, 1009},
      {"fragments that add up past the limit",
       wsServerFrame(0x02, std::string(600, 'a')) + wsServerFrame(0x80, std::string(425, 'b')),
       error::message_too_big, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ec = firstFailure(c.stream, 1024);
    EXPECT_EQ(ec, boost::system::error_code(c.why)) << ec.message();
    EXPECT_EQ(failureCloseCode(ec), c.code);
  }
  // At the limit exactly, the message is whole and nothing fails.
  EXPECT_FALSE(firstFailure(wsServerFrame(0x82, std::string(1024, 'z')), 1024));
}

TEST(WsProtocolFailureTest, CloseFramesCarryTheCodeMasked) {
  MaskKeys keys;
  for (std::uint16_t code : {1002, 1007, 1009}) {
    const std::uint32_t key = keys.next();
    std::string wire = "x";  // appended, not replaced
    appendClose(wire, code, key);
    ASSERT_EQ(wire.size(), 1u + 2 + 4 + 2);
    EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x88);  // FIN, close
    EXPECT_EQ(static_cast<unsigned char>(wire[2]), 0x80 | 2);
    char mask[4];
    std::memcpy(mask, &key, 4);
    EXPECT_EQ(std::memcmp(wire.data() + 3, mask, 4), 0);
    const int got = (static_cast<unsigned char>(wire[7] ^ mask[0]) << 8) |
                    static_cast<unsigned char>(wire[8] ^ mask[1]);
    EXPECT_EQ(got, code);
  }
}

TEST(WsProtocolFailureTest, MaskKeysDoNotRepeatAcrossBlocksOrConnections) {
  // Two connections' keys over three blocks each. Among 6,144 random 32-bit keys a pair repeats
  // with a chance of about 1 in 230, so two repeats are let pass; a block served twice, or two
  // connections drawing the same keys, would repeat thousands.
  MaskKeys a, b;
  std::set<std::uint32_t> seen;
  const std::size_t each = 3 * MaskKeys::kBlock;
  for (std::size_t i = 0; i < each; ++i) {
    seen.insert(a.next());
    seen.insert(b.next());
  }
  EXPECT_GE(seen.size(), 2 * each - 2);
}

}  // namespace
}  // namespace feed::net::ws
