#pragma once
// Results on the desktop side: a value or the text of what went wrong. Failures travel as values
// up to the command layer, which hands the text to the user interface unchanged.
//
//   Result<int> parse(std::string_view text);        // return 42; or return fail("bad number");
//   MF_TRY_ASSIGN(int n, parse(t));                  // n = the value, or return parse's failure
//   MF_TRY(save(n));                                 // return save's failure, if any

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mf {

// The failure half of a result: its message text.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) {
  return Failure{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Any value that converts to T (a string literal for Result<std::string>, an int for Result<long>).
  template <class U>
  requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Failure>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The message of a failed result.
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Failure failure) : failed_(true), message_(std::move(failure.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const {
    assert(!ok());
    return message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace mf

// Evaluates the Result `expr` and returns its failure from the enclosing function (whose result
// type must accept a Failure); the value, if any, is dropped.
#define MF_TRY(expr)                                         \
  do {                                                       \
    if (auto&& mf_try_result = (expr); !mf_try_result) {     \
      return ::mf::fail(std::string(mf_try_result.error())); \
    }                                                        \
  } while (false)

// Declares `decl` (for example `auto name` or `int n`) with the value of the Result `expr`, or
// returns its failure from the enclosing function.
#define MF_TRY_ASSIGN(decl, expr) MF_TRY_ASSIGN_IMPL_(MF_TRY_CONCAT_(mf_try_value_, __LINE__), decl, expr)
#define MF_TRY_CONCAT_(a, b) MF_TRY_CONCAT_IMPL_(a, b)
#define MF_TRY_CONCAT_IMPL_(a, b) a##b
#define MF_TRY_ASSIGN_IMPL_(tmp, decl, expr)             \
  auto tmp = (expr);                                     \
  if (!tmp) return ::mf::fail(std::string(tmp.error())); \
  decl = std::move(*tmp)
