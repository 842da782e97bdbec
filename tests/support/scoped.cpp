// Scoped environment and working-directory changes: see scoped.h.
#include "scoped.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace feed::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
}

ScopedCwd::~ScopedCwd() {
  if (::chdir(old_.c_str()) != 0) std::abort();  // later tests would run in the wrong place
}

}  // namespace feed::test
