// The Debian package from the outside: CPack builds it from this build tree, dpkg unpacks it
// into a temporary root, and what lands there is what an operator installs: a binary that runs,
// a systemd unit that systemd accepts, the configuration as a conffile, and dependencies found
// from the libraries the binary links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "paths.h"
#include "process.h"

namespace feed {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Outcome {
  test::ExitStatus status;
  std::string out, err;
};

Outcome runProgram(const std::string& program, std::vector<std::string> args) {
  test::SpawnOptions opts;
  opts.args = std::move(args);
  auto p = test::Process::spawn(program, opts);
  auto st = p->waitExit(240s);  // CPack compresses the whole binary
  Outcome r;
  if (!st) {
    ADD_FAILURE() << program << " did not finish; stderr:\n" << p->err();
    return r;
  }
  r.status = *st;
  r.out = p->out();
  r.err = p->err();
  return r;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PackageTest, DebianPackageInstallsARunnableService) {
  test::TempDir dir;
  const fs::path out = fs::path(dir.path()) / "out", root = fs::path(dir.path()) / "root";
  Outcome cpack =
      runProgram(CPACK_COMMAND, {"--config", std::string(FEED_BUILD_DIR) + "/CPackConfig.cmake",
                                 "-G", "DEB", "-B", out.string()});
  ASSERT_TRUE(cpack.status.ok()) << cpack.status.text() << "\n" << cpack.out << cpack.err;
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u) << cpack.out;
  const std::string deb = debs[0].string();

  // Dependencies come from the linked libraries, not from a hand-kept list.
  Outcome fields = runProgram("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Depends"});
  ASSERT_TRUE(fields.status.ok()) << fields.err;
  EXPECT_THAT(fields.out, HasSubstr("Package: feed\n"));
  for (const char* lib : {"libc6", "libssl3", "libfyaml", "libfmt", "libboost-url"})
    EXPECT_THAT(fields.out, HasSubstr(lib)) << fields.out;
  Outcome conffiles = runProgram("/usr/bin/dpkg-deb", {"-I", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/feed/config.yml\n") << conffiles.err;

  // Nothing of the build machine's paths leaks into the package.
  Outcome contents = runProgram("/usr/bin/dpkg-deb", {"-c", deb});
  std::istringstream lines(contents.out);
  for (std::string line; std::getline(lines, line);) {
    std::string path = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || path.rfind("./etc/", 0) == 0 || path == "./")
        << line;
  }

  Outcome unpack = runProgram("/usr/bin/dpkg-deb", {"-x", deb, root.string()});
  ASSERT_TRUE(unpack.status.ok()) << unpack.err;

  const std::string feed = (root / "usr/bin/feed").string();
  Outcome help = runProgram(feed, {"-h"});
  EXPECT_TRUE(help.status.ok()) << help.status.text();
  EXPECT_THAT(help.err, HasSubstr("Usage of feed:\n  -config string\n"));
  Outcome version = runProgram(feed, {"-version"});
  EXPECT_TRUE(version.status.ok()) << version.status.text();
  EXPECT_THAT(version.out, ::testing::StartsWith("feed "));

  EXPECT_EQ(readFile(root / "etc/feed/config.yml"),
            readFile(fs::path(test::sourceDir()) / "config.example.yml"));
  EXPECT_TRUE(fs::exists(root / "usr/share/doc/feed/config.example.yml"));

  const fs::path unit = root / "usr/lib/systemd/system/feed.service";
  std::string text = readFile(unit);
  for (const char* line : {"Type=simple", "ExecStart=/usr/bin/feed -config /etc/feed/config.yml",
                           "EnvironmentFile=-/etc/feed/feed.env", "DynamicUser=yes",
                           "Restart=on-failure", "ProtectSystem=strict"})
    EXPECT_THAT(text, HasSubstr(std::string("\n") + line + "\n")) << line;

  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
  }
  // systemd checks that the program exists, so the copy it verifies points at the unpacked one.
  std::string copy = text;
  copy.replace(copy.find("ExecStart=/usr/bin/feed"), 23, "ExecStart=" + feed);
  const fs::path verified = fs::path(dir.path()) / "feed.service";
  std::ofstream(verified) << copy;
  Outcome verify = runProgram("/usr/bin/systemd-analyze", {"verify", verified.string()});
  EXPECT_TRUE(verify.status.ok()) << verify.status.text() << "\n" << verify.err;
  // Unknown keys and bad values are only warnings, which name the file.
  EXPECT_THAT(verify.out + verify.err, ::testing::Not(HasSubstr("feed.service:")));
}

}  // namespace
}  // namespace feed
