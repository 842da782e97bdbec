// Whole-file and stream reading: see file.h.
#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace feed {

// Only the first letter is lowered. The cast to unsigned char is needed because tolower is
// undefined for a negative char.
std::string osErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Reader fdReader(int fd, std::string path, std::size_t maxBytes) {
  // The running total lives in the closure, so the cap applies to all calls together, not to each
  // one.
  return [fd, path = std::move(path), maxBytes, total = std::size_t{0}](
             char* buf, std::size_t cap) mutable -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) {
        total += static_cast<std::size_t>(n);
        // Checked after the read: exactly maxBytes passes, one byte more fails, and the bytes just
        // read are then not reported.
        if (total > maxBytes)
          return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + osErrorText(errno)};
    }
  };
}

Result<std::string> readAll(const Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + osErrorText(errno)};
  // A read error is already text when readAll returns, so close can change errno without harm.
  auto data = readAll(fdReader(fd, path, maxBytes));
  ::close(fd);
  return data;
}

}  // namespace feed
