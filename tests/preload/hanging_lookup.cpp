// Preloaded (LD_PRELOAD) into the feed binary by a test: a lookup of a name ending in
// ".hang.test" does not answer for two minutes, as with a name server that never replies; every
// other lookup is the system's own.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  constexpr const char kSuffix[] = ".hang.test";
  const std::size_t n = node ? std::strlen(node) : 0;
  if (n >= sizeof kSuffix - 1 && std::strcmp(node + n - (sizeof kSuffix - 1), kSuffix) == 0) {
    ::sleep(120);
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
