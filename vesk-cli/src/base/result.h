// Result<T, E>: a value or an error, in the shape of C++23's std::expected
// (has_value, value, error, operator*, operator->), for g++ 12 in C++20 mode.
// The default error is the engine's EngineError. A Result is a plain value:
// no thread safety beyond that of T and E.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/engine_error.h"

namespace vesk {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type (both std::string, say).
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = EngineError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit from a value, and from an error unless T and E are one type (then
  // an error must be spelled `unexpected(e)`).
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             (std::is_same_v<T, E> || !std::is_same_v<std::remove_cvref_t<U>, E>))
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(const E& error)                                                     // NOLINT
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, error) {}
  Result(E&& error)  // NOLINT
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error), ok_(false) {}        // NOLINT
  Result(E&& error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> u) : error_(std::move(u.error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace vesk

#define VESK_RESULT_CONCAT_INNER(a, b) a##b
#define VESK_RESULT_CONCAT(a, b) VESK_RESULT_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, which must return a
// Result whose error type is constructible from that of `expr`.
#define VESK_TRY(expr)                                              \
  do {                                                              \
    auto vesk_try_result_ = (expr);                                 \
    if (!vesk_try_result_.has_value())                              \
      return ::vesk::unexpected(std::move(vesk_try_result_).error()); \
  } while (false)

// Evaluates `rexpr`; on error returns it, else moves its value into `lhs`
// (which may be a declaration: `VESK_ASSIGN_OR_RETURN(auto f, open(p));`).
#define VESK_ASSIGN_OR_RETURN(lhs, rexpr) \
  VESK_ASSIGN_OR_RETURN_IMPL(VESK_RESULT_CONCAT(vesk_aor_, __LINE__), lhs, rexpr)
#define VESK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, rexpr)    \
  auto tmp = (rexpr);                                  \
  if (!tmp.has_value())                                \
    return ::vesk::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
