// One record of a recording, and its line: what a venue sent (a websocket message, a REST
// snapshot answer) or what happened to a connection, stamped with the wall-clock time it was
// received.
//
// A line is five or more fields separated by single blanks, ending in a line feed:
//   <receive ns> <venue> <connection> text <message>
//   <receive ns> <venue> <connection> binary <message in base64>
//   <receive ns> <venue> <connection> rest <status> <target> <retry-after> <body>
//   <receive ns> <venue> <connection> event <name> <detail>
// The last field runs to the end of the line and is the bytes themselves, with only backslash,
// line feed and carriage return escaped (\\, \n, \r): a venue's JSON reads as it was sent. The
// other fields are tokens: the same escapes plus \s for a blank, and "-" for an empty token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace feed::record {

enum class Kind { text, binary, rest, event };

struct Record {
  std::int64_t recvNanos = 0;  // wall clock, nanoseconds since the Unix epoch
  std::string venue;           // the configured venue name ("coinbase", "binance_futures")
  std::string conn;            // which of the venue's connections: "ws", "depth", "rest"...
  Kind kind = Kind::text;
  int status = 0;          // rest: the HTTP status
  std::string name;        // rest: the request's path and query; event: the event
  std::string retryAfter;  // rest: the Retry-After header as sent, or empty
  std::string data;        // text, binary: the message; rest: the body; event: the detail
};

// A record whose texts live elsewhere (the recorder's hand-over buffer), for writing its line.
struct RecordView {
  std::int64_t recvNanos = 0;
  std::string_view venue, conn;
  Kind kind = Kind::text;
  int status = 0;
  std::string_view name, retryAfter, data;
};

inline RecordView viewOf(const Record& r) {
  return {r.recvNanos, r.venue, r.conn, r.kind, r.status, r.name, r.retryAfter, r.data};
}

// Connection events, by name.
inline constexpr std::string_view kConnected = "connected";    // a socket is open; detail: URL
inline constexpr std::string_view kSubscribed = "subscribed";  // a lifetime starts reading
inline constexpr std::string_view kClosed = "closed";          // a lifetime ended; detail: why

// Appends r's line, line feed included, to out.
void appendLine(const RecordView& r, std::string& out);
inline void appendLine(const Record& r, std::string& out) { appendLine(viewOf(r), out); }

// Parses one line (without its line feed) into r, reusing r's buffers.
Status parseLine(std::string_view line, Record& r);

// A URL as it may be written to a recording: without user name and password.
std::string withoutCredentials(std::string_view url);

// A URL's path and query ("/fapi/v1/depth?symbol=BTCUSDT&limit=1000"), the target of a REST
// record; "/" when it has none.
std::string targetOf(std::string_view url);

}  // namespace feed::record
