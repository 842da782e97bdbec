// Temporary changes to process-wide state for one test: an environment variable, the working
// directory. Each restores what it found when it goes out of scope.
#pragma once

#include <optional>
#include <string>

namespace feed::test {

class ScopedEnv {
 public:
  // value nullopt: the variable is removed for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);  // throws std::runtime_error if chdir fails
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

}  // namespace feed::test
