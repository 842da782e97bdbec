// Value-or-error results. Expected failures (a dropped connection, a bad config value) travel
// as values; each caller adds the name of its step with wrap() and passes the error up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace feed {

// What kind of failure an error is, for a caller that handles one kind apart; the text stays
// what is logged.
enum class ErrorKind {
  other,
  timeout,  // a connection's read or write deadline passed (net::WsConnection)
};

struct Error {
  std::string text;
  // The peer's HTTP status when it answered with a refusal (a declined websocket upgrade), else
  // 0: a caller may act on it, e.g. on a 409 from the hub.
  int httpStatus = 0;
  ErrorKind kind = ErrorKind::other;
};

// "step: cause", the shape of every error the service logs ("dial: ...", "read: ..."); the
// cause's status and kind stay.
inline Error wrap(std::string_view step, const Error& cause) {
  std::string t;
  t.reserve(step.size() + 2 + cause.text.size());
  t.append(step).append(": ").append(cause.text);
  return Error{std::move(t), cause.httpStatus, cause.kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}      // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A result without a value: success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return !err_; }
  bool ok() const { return !err_; }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace feed
