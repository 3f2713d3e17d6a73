#pragma once
// Errors are values: a function that can fail returns Result<T, E>, where E is
// the component's own error type. Nothing throws across a component boundary.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tr::base {

// Wraps an error so that `return Err{e};` converts into any Result<T, E>.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : e_(E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

// Result<void, E>{} reads poorly at call sites; `return ok();` reads well.
inline constexpr struct OkTag {
  template <class E>
  operator Result<void, E>() const {
    return Result<void, E>();
  }  // NOLINT(implicit)
} ok_result{};

}  // namespace tr::base
