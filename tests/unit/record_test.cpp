// Recordings: the line format both ways, files written frame by frame and read back (also when
// cut short), rotation, the merge of several files by receive time, and the recorder's queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "record/file_reader.h"
#include "record/file_writer.h"
#include "record/format.h"
#include "record/recorder.h"
#include "record/recording.h"
#include "util/log.h"

namespace feed::record {
namespace {

namespace fs = std::filesystem;

Record text(std::int64_t ns, std::string venue, std::string data, std::string conn = "ws") {
  Record r;
  r.recvNanos = ns;
  r.venue = std::move(venue);
  r.conn = std::move(conn);
  r.data = std::move(data);
  return r;
}

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

void expectSame(const Record& got, const Record& want, const std::string& what) {
  EXPECT_EQ(got.recvNanos, want.recvNanos) << what;
  EXPECT_EQ(got.venue, want.venue) << what;
  EXPECT_EQ(got.conn, want.conn) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.name, want.name) << what;
  EXPECT_EQ(got.retryAfter, want.retryAfter) << what;
  EXPECT_EQ(got.data, want.data) << what;
}

TEST(RecordFormatTest, LinesRoundTripEveryByte) {
  Record rest = text(3, "binance_futures", "{\"lastUpdateId\":1}", "rest");
  rest.kind = Kind::rest;
  rest.status = 429;
  rest.name = "/fapi/v1/depth?symbol=BTCUSDT&limit=1000";
  rest.retryAfter = "3";
  Record emptyRest = rest;
  emptyRest.retryAfter = "";
  emptyRest.data = "";
  emptyRest.name = "-";  // a token that is the empty token's own sign
  Record binary = text(4, "coinbase", allBytes());
  binary.kind = Kind::binary;
  Record event = text(5, "coinbase", "read: websocket: close 1001 (going away): a\nb");
  event.kind = Kind::event;
  event.name = std::string(kClosed);
  Record emptyEvent = event;
  emptyEvent.data = "";
  emptyEvent.name = "name with blanks";
  const struct {
    std::string what;
    Record r;
  } cases[] = {
      {"json", text(1797313288268259522, "coinbase", R"({"type":"match","price":"1.5"})")},
      {"escapes", text(1, "coinbase", "a\\nb\nc\r\n\\\\ end ")},
      {"every byte as text", text(2, "coinbase", allBytes())},
      {"empty message", text(0, "coinbase", "")},
      {"negative time, odd tokens", text(-7, "ven ue", "x", "")},
      {"rest", rest},
      {"rest, empty fields", emptyRest},
      {"binary", binary},
      {"binary of one and two bytes",
       [] {
         Record r = text(6, "v", "\xff");
         r.kind = Kind::binary;
         return r;
       }()},
      {"binary of two",
       [] {
         Record r = text(6, "v", "\x01\xfe");
         r.kind = Kind::binary;
         return r;
       }()},
      {"event", event},
      {"event, empty detail", emptyEvent},
  };
  Record got;
  for (const auto& c : cases) {
    std::string line;
    appendLine(c.r, line);
    ASSERT_EQ(line.back(), '\n') << c.what;
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
    Status st = parseLine(line, got);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().text;
    expectSame(got, c.r, c.what);
  }
}

// What zstdcat shows: a venue's JSON as it was sent.
TEST(RecordFormatTest, MessagesReadAsSent) {
  std::string line;
  appendLine(text(12, "coinbase", R"({"type":"heartbeat"})"), line);
  EXPECT_EQ(line, "12 coinbase ws text {\"type\":\"heartbeat\"}\n");
  line.clear();
  Record rest = text(13, "binance_futures", "{}", "rest");
  rest.kind = Kind::rest;
  rest.status = 200;
  rest.name = "/fapi/v1/depth?symbol=ETHUSDT&limit=1000";
  appendLine(rest, line);
  EXPECT_EQ(line,
            "13 binance_futures rest rest 200 /fapi/v1/depth?symbol=ETHUSDT&limit=1000 - {}\n");
}

TEST(RecordFormatTest, BadLines) {
  const struct {
    std::string line, error;
  } cases[] = {
      {"", "fewer than five fields"},
      {"1 coinbase ws", "fewer than five fields"},
      {"x coinbase ws text {}", "bad receive time"},
      {"99999999999999999999 coinbase ws text {}", "bad receive time"},
      {"1 coinbase ws image {}", "unknown kind image"},
      {"1 coinbase ws text a\\tb", "unknown escape \\t"},
      {"1 coinbase ws text ends\\", "a backslash ends the field"},
      {"1 coinbase ws text a\\sb", "unknown escape \\s"},  // blanks are escaped in tokens only
      {"1 coinbase ws binary abc", "base64 length is not a multiple of 4"},
      {"1 coinbase ws binary ab=c", "bad base64"},
      {"1 coinbase ws binary a!cd", "bad base64"},
      {"1 b rest rest 200 /x", "a rest record needs status, target, retry-after and body"},
      {"1 b rest rest OK /x - {}", "bad status"},
      {"1 b ws event closed", "an event record needs a name and a detail"},
  };
  Record r;
  for (const auto& c : cases) {
    Status st = parseLine(c.line, r);
    ASSERT_FALSE(st.ok()) << c.line;
    EXPECT_EQ(st.error().text, c.error) << c.line;
  }
}

// Secrets never reach a recording: a URL's user name and password go, the rest stays.
TEST(RecordFormatTest, UrlsWithoutCredentials) {
  const struct {
    std::string url, clean, target;
  } cases[] = {
      {"wss://user:secret@fstream.binance.com/stream?streams=a",
       "wss://fstream.binance.com/stream?streams=a", "/stream?streams=a"},
      {"ws://127.0.0.1:9/coinbase", "ws://127.0.0.1:9/coinbase", "/coinbase"},
      {"https://k@h:1?x=a@b", "https://h:1?x=a@b", "/?x=a@b"},
      {"http://h/p@q#frag", "http://h/p@q#frag", "/p@q"},
      {"http://host", "http://host", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutCredentials(c.url), c.clean) << c.url;
    EXPECT_EQ(targetOf(c.url), c.target) << c.url;
  }
}

std::vector<Record> readAllRecords(const std::string& path, bool* truncated = nullptr) {
  auto reader = FileReader::open(path);
  EXPECT_TRUE(reader.ok()) << (reader ? "" : reader.error().text);
  std::vector<Record> out;
  if (!reader) return out;
  Record r;
  for (;;) {
    auto got = (*reader)->next(r);
    EXPECT_TRUE(got.ok()) << (got ? "" : got.error().text);
    if (!got || !*got) break;
    out.push_back(r);
  }
  if (truncated) *truncated = (*reader)->truncated();
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::int64_t kT0 = 1797313288'000000000;  // 2026-12-15T05:41:28Z
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(RecordFileTest, FramesReadBackAndACutFileUpToItsLastFrame) {
  test::TempDir dir;
  std::string path;
  {
    VenueFile f("coinbase", {dir.path(), 1 << 30, 3600 * kSecond});
    for (int i = 0; i < 3; ++i)
      f.add(text(kT0 + i, "coinbase", "first frame " + std::to_string(i)));
    auto o = f.flush(kT0);
    EXPECT_EQ(o.written, 3u);
    EXPECT_EQ(o.dropped, 0u);
    path = f.path();
    EXPECT_EQ(path, dir.path() + "/coinbase-20261215T054128Z.rec.zst");
    f.add(text(kT0 + kSecond, "coinbase", "second frame"));
  }  // the destructor writes the last frame
  bool truncated = true;
  auto all = readAllRecords(path, &truncated);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].data, "second frame");
  EXPECT_FALSE(truncated);

  // A crash in the middle of the second frame: the first reads back whole.
  const auto size = fs::file_size(path);
  fs::resize_file(path, size - 5);
  auto cut = readAllRecords(path, &truncated);
  EXPECT_TRUE(truncated);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut[2].data, "first frame 2");
}

TEST(RecordFileTest, RotatesBySizeAndAgeWithoutClashingNames) {
  test::TempDir dir;
  {
    VenueFile bySize("binance_futures", {dir.path(), 1, 3600 * kSecond});  // every frame
    for (int i = 0; i < 3; ++i) {
      bySize.add(text(kT0, "binance_futures", "m" + std::to_string(i), "depth"));
      EXPECT_EQ(bySize.flush(kT0).written, 1u);
    }
  }
  auto files = filesIn(dir.path());
  ASSERT_EQ(files.size(), 3u);  // one second, three files: numbered
  EXPECT_EQ(files[0], dir.path() + "/binance_futures-20261215T054128Z-2.rec.zst");
  EXPECT_EQ(files[2], dir.path() + "/binance_futures-20261215T054128Z.rec.zst");

  test::TempDir aged;
  {
    VenueFile byAge("coinbase", {aged.path(), 1 << 30, 60 * kSecond});
    byAge.add(text(kT0, "coinbase", "a"));
    (void)byAge.flush(kT0);
    byAge.add(text(kT0 + 59 * kSecond, "coinbase", "b"));
    (void)byAge.flush(kT0 + 59 * kSecond);  // still young
    byAge.add(text(kT0 + 61 * kSecond, "coinbase", "c"));
    (void)byAge.flush(kT0 + 61 * kSecond);
  }
  files = filesIn(aged.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(readAllRecords(files[0]).size(), 2u);
  EXPECT_EQ(files[1], aged.path() + "/coinbase-20261215T054229Z.rec.zst");
}

TEST(RecordFileTest, AWriteTheDiskRefusesDropsItsFrameAndTheFileStaysWhole) {
  test::TempDir dir;
  VenueFile f("coinbase", {dir.path(), 1 << 30, 3600 * kSecond});
  f.add(text(kT0, "coinbase", "kept"));
  ASSERT_EQ(f.flush(kT0).written, 1u);
  // The file's descriptor now refuses writes: as a full disk would.
  const int fd = ::open(f.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string path = f.path();
  // Find our write descriptor among the open ones and swap a read-only one in its place.
  int swapped = -1;
  for (int cand = 3; cand < 1024; ++cand) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(cand), ec);
    if (!ec && target == path && cand != fd && (::fcntl(cand, F_GETFL) & O_ACCMODE) == O_WRONLY) {
      ::dup2(fd, cand);
      swapped = cand;
      break;
    }
  }
  ::close(fd);
  ASSERT_GE(swapped, 0);
  f.add(text(kT0 + 1, "coinbase", "lost"));
  auto o = f.flush(kT0 + 1);
  EXPECT_EQ(o.written, 0u);
  EXPECT_EQ(o.dropped, 1u);
  EXPECT_NE(o.error.find("write " + path + ": bad file descriptor"), std::string::npos) << o.error;
  auto all = readAllRecords(path);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].data, "kept");
}

TEST(RecordingTest, FilesMergeByReceiveTime) {
  test::TempDir dir;
  {
    VenueFile a("coinbase", {dir.path(), 1 << 30, 3600 * kSecond});
    VenueFile b("binance_futures", {dir.path(), 1 << 30, 3600 * kSecond});
    for (std::int64_t t : {1, 4, 5}) a.add(text(kT0 + t, "coinbase", std::to_string(t)));
    for (std::int64_t t : {2, 3, 5, 6}) b.add(text(kT0 + t, "binance_futures", std::to_string(t)));
  }
  dir.write("notes.txt", "not a recording");
  auto files = recordingFiles({dir.path()});
  ASSERT_TRUE(files.ok()) << files.error().text;
  ASSERT_EQ(files->size(), 2u);  // binance_futures-..., coinbase-...
  auto merged = MergedReader::open(*files);
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  std::vector<std::string> order;
  Record r;
  for (;;) {
    auto got = merged->next(r);
    ASSERT_TRUE(got.ok()) << got.error().text;
    if (!*got) break;
    order.push_back(r.venue.substr(0, 1) + r.data);
  }
  // At the same nanosecond the file named first comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "b2", "b3", "c4", "b5", "c5", "b6"}));

  auto missing = recordingFiles({dir.path() + "/nothing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + dir.path() + "/nothing: no such file or directory");
  test::TempDir empty;
  auto none = recordingFiles({empty.path()});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, empty.path() + ": no recording files (*.rec.zst) in it");
}

// A line that does not parse is reported once, by file and line, and skipped; a file that is
// not zstd at all ends with an error, and the other files go on.
TEST(RecordingTest, BadLinesAndBadFilesAreReportedAndSkipped) {
  test::TempDir dir;
  const std::string lines = "1 coinbase ws text a\nnot a record\n3 coinbase ws text b\n";
  std::string frame(ZSTD_compressBound(lines.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), lines.data(), lines.size(), 1));
  const std::string mixed = dir.write("coinbase-x.rec.zst", frame);
  const std::string junk = dir.write("junk.rec.zst", "this is not zstd");
  auto merged = MergedReader::open({mixed, junk});
  ASSERT_TRUE(merged.ok());
  Record r;
  std::vector<std::string> data, errors;
  for (int i = 0; i < 10; ++i) {
    auto got = merged->next(r);
    if (!got) {
      errors.push_back(got.error().text);
      continue;
    }
    if (!*got) break;
    data.push_back(r.data);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(errors.size(), 2u);
  std::sort(errors.begin(), errors.end());  // the merge meets them in an order of its own
  EXPECT_EQ(errors[0], mixed + " line 2: fewer than five fields");
  EXPECT_EQ(errors[1].rfind(junk + ": ", 0), 0u) << errors[1];
  EXPECT_EQ(merged->truncatedFiles(), std::vector<std::string>{junk});
}

class CountersFixture {
 public:
  Counter written, queueFull, writeError;
  RecorderCounters counters() { return {&written, &queueFull, &writeError}; }
};

TEST(RecorderTest, WritesEveryRecordAndClosesTheFilesAtTheEnd) {
  test::TempDir dir;
  CountersFixture c;
  {
    auto rec = Recorder::start({dir.path() + "/new/dir"}, c.counters());
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    (*rec)->event("coinbase", "ws", kConnected, "ws://127.0.0.1:1/coinbase");
    for (int i = 0; i < 1000; ++i) (*rec)->message("coinbase", "ws", false, std::to_string(i));
    (*rec)->rest("binance_futures", 200, "/depth?symbol=X", "", "{}");
    (*rec)->message("binance_futures", "market", true, std::string("\0\1", 2));
  }
  EXPECT_EQ(c.written.value(), 1003u);
  EXPECT_EQ(c.queueFull.value() + c.writeError.value(), 0u);
  auto files = filesIn(dir.path() + "/new/dir");
  ASSERT_EQ(files.size(), 2u);
  auto binance = readAllRecords(files[0]);
  ASSERT_EQ(binance.size(), 2u);
  EXPECT_EQ(binance[0].kind, Kind::rest);
  EXPECT_EQ(binance[1].kind, Kind::binary);
  EXPECT_EQ(binance[1].data, std::string("\0\1", 2));
  auto coinbase = readAllRecords(files[1]);
  ASSERT_EQ(coinbase.size(), 1001u);
  EXPECT_EQ(coinbase[1000].data, "999");
  for (std::size_t i = 1; i < coinbase.size(); ++i)
    ASSERT_LE(coinbase[i - 1].recvNanos, coinbase[i].recvNanos);
}

TEST(RecorderTest, AFullQueueDropsAndCounts) {
  test::TempDir dir;
  CountersFixture c;
  RecorderOptions opts{dir.path()};
  opts.queueBytes = 150;                   // two of these records with their heads
  opts.takeEvery = std::chrono::hours(1);  // the writer thread takes nothing meanwhile
  {
    auto rec = Recorder::start(opts, c.counters());
    ASSERT_TRUE(rec.ok());
    for (char fill : {'a', 'b', 'c', 'd'})
      (*rec)->message("coinbase", "ws", false, std::string(30, fill));
  }
  EXPECT_EQ(c.queueFull.value(), 2u);
  EXPECT_EQ(c.written.value(), 2u);
}

TEST(RecorderTest, ADirectoryThatCannotBeMadeFailsTheStart) {
  test::TempDir dir;
  std::string file = dir.write("plain", "x");
  CountersFixture c;
  auto rec = Recorder::start({file + "/sub"}, c.counters());
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().text.rfind("record: dir " + file + "/sub: ", 0), 0u) << rec.error().text;
}

}  // namespace
}  // namespace feed::record
