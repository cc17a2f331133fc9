// Result<T, E>: a value or an error, for operations whose failures are ordinary outcomes.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <optional>
#include <utility>
#include <variant>

namespace quillet {

// Thrown by the checked value() calls when there is no value to give, which includes a
// default-constructed Result<T, E> that holds no error either.
struct BadResultAccess : std::logic_error {
  BadResultAccess() : std::logic_error("value() of a Result holding an error") {}
};

template <class T, class E>
class [[nodiscard]] Result {
  // With equal types the two converting constructors below would have the same signature.
  static_assert(!std::is_same_v<T, E>, "a Result needs distinct value and error types");

 public:
  // Holds neither; only for frameworks that must default-construct results (coroutine returns).
  Result() = default;
  // Alternatives are picked by index, 1 for the value and 2 for the error, so the order in v_ must
  // not change.
  Result(T value) : v_(std::in_place_index<1>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<2>, std::move(error)) {}

  // False also for a default-constructed Result, where error() has nothing to return and std::get
  // throws.
  bool has_value() const { return v_.index() == 1; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return check(), std::get<1>(v_); }
  const T& value() const& { return check(), std::get<1>(v_); }
  T&& value() && { return check(), std::get<1>(std::move(v_)); }
  // Skips check(), but std::get still tests the index and throws std::bad_variant_access on a
  // mismatch.
  T& operator*() & { return std::get<1>(v_); }
  const T& operator*() const& { return std::get<1>(v_); }
  T&& operator*() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &std::get<1>(v_); }
  const T* operator->() const { return &std::get<1>(v_); }

  E& error() & { return std::get<2>(v_); }
  const E& error() const& { return std::get<2>(v_); }
  E&& error() && { return std::get<2>(std::move(v_)); }

 private:
  void check() const {
    if (!has_value()) throw BadResultAccess();
  }
  std::variant<std::monostate, T, E> v_;
};

// Success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Here the default state means success, unlike in the primary template.
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) throw BadResultAccess();
  }
  // Call only when has_value() is false: dereferencing an empty optional is undefined.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace quillet
