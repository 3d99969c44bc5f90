// Box<T>: an owning pointer with value semantics, for the recursive plan records.
//
// A plan record that holds itself (an operator of a score expression, the inner step of
// `WhereNot`) holds it through a Box: copying the record copies the whole tree, and the
// record is released with its owner. A Box is never empty except after it was moved from
// (a default Box holds a default T); reading a moved-from Box is a programmer error. T
// names its variant as T::VariantBase.
#pragma once

#include <cassert>
#include <concepts>
#include <type_traits>
#include <memory>
#include <utility>
#include <variant>

namespace quvelon {

namespace box_detail {
template <class V, class U>
struct IsAlternative : std::false_type {};
template <class U, class... Ts>
struct IsAlternative<std::variant<Ts...>, U> : std::bool_constant<(std::is_same_v<U, Ts> || ...)> {};
// T itself, named through U so that T::VariantBase is looked up only when the
// constructor template is considered, not when Box<T> is declared while T is
// still incomplete (clang resolves non-dependent names of a constraint early).
template <class T, class U>
struct DependOn {
  using type = T;
};
}  // namespace box_detail

template <class T>
class Box {
 public:
  // A default T: a record holding a Box can be built empty and then read into.
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // Boxes an alternative of T's variant directly (score::Neg{score::Lit{1.0}}). The test is
  // by type membership, not constructibility, which would recurse through T's own traits.
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Box> &&
             !std::same_as<std::remove_cvref_t<U>, T> &&
             box_detail::IsAlternative<typename box_detail::DependOn<T, U>::type::VariantBase,
                                       std::remove_cvref_t<U>>::value)
  Box(U&& value)  // NOLINT: implicit by design
      : ptr_(std::make_unique<T>(std::forward<U>(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { assert(ptr_); return *ptr_; }
  const T& operator*() const { assert(ptr_); return *ptr_; }
  T* operator->() { assert(ptr_); return ptr_.get(); }
  const T* operator->() const { assert(ptr_); return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace quvelon
