#pragma once
// Every operation answers either its value or an error string: the exact text
// the interface shows. Nothing is thrown across a command.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velna {

// The message, and the operating system's error number when one caused it
// (0 otherwise), for callers that must tell "not there" from other failures.
struct Failure {
  std::string message;
  int code = 0;
};

inline Failure fail(std::string message, int code = 0) { return Failure{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Failure>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  int error_code() const { return std::get<1>(v_).code; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->message; }
  int error_code() const { return error_->code; }
  Failure failure() const { return *error_; }

 private:
  std::optional<Failure> error_;
};

using Status = Result<void>;

}  // namespace velna
