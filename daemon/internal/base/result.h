/*
 * Result stores an optional value and an Error. ok() is true exactly when the Error is empty, and
 * every value accessor asserts ok() before reaching the optional.
 */
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tv::base {

// Result<T> holds a value or a non-empty Error, never both.
// The constructors are implicit so a function simply returns either.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An empty Error would make this Result look ok with no value, so the assert forbids it.
  Result(Error err) : err_(std::move(err)) { assert(err_); }
  // Lets a function return anything T can be built from, such as a literal for
  // Result<std::string>. T, Error and Result are excluded so they keep their own constructors.
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : value_(std::in_place, std::forward<U>(value)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  // On an rvalue Result the value is moved out rather than copied.
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  // Returns a copy of the value, or the fallback when an error is held.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tv::base
