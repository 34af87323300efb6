// An optional value kept out of line: a record whose member is rarely set pays one pointer
// for it instead of the member's whole size.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace quarn {

/// Reads as std::optional<T> (has_value, *, ->, value, emplace, reset, = nullopt) with the
/// value on the heap. Copies are deep and == compares contents, so a record holding one
/// keeps its value semantics. Not thread-safe beyond what a T member would be.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT: reads like an optional
  Boxed(const T& value) : ptr_(std::make_unique<T>(value)) {}  // NOLINT
  Boxed(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const std::optional<T>& value)  // NOLINT
      : ptr_(value ? std::make_unique<T>(*value) : nullptr) {}
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;

  Boxed& operator=(const Boxed& other) {
    if (this == &other) return *this;
    if (!other.ptr_) {
      ptr_.reset();
    } else if (ptr_) {
      *ptr_ = *other.ptr_;
    } else {
      ptr_ = std::make_unique<T>(*other.ptr_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    ptr_.reset();
    return *this;
  }
  Boxed& operator=(const T& value) {
    if (ptr_) {
      *ptr_ = value;
    } else {
      ptr_ = std::make_unique<T>(value);
    }
    return *this;
  }
  Boxed& operator=(T&& value) {
    if (ptr_) {
      *ptr_ = std::move(value);
    } else {
      ptr_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }

  bool has_value() const noexcept { return ptr_ != nullptr; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  T& operator*() & { return *ptr_; }
  const T& operator*() const& { return *ptr_; }
  T&& operator*() && { return std::move(*ptr_); }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ptr_ ? *ptr_ : static_cast<T>(std::forward<U>(fallback));
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    ptr_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *ptr_;
  }
  void reset() noexcept { ptr_.reset(); }

  /// The value as a plain optional (a copy).
  operator std::optional<T>() const {  // NOLINT
    return ptr_ ? std::optional<T>(*ptr_) : std::nullopt;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.ptr_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.ptr_ && *a.ptr_ == b; }

 private:
  T* checked() const {
    if (!ptr_) throw std::bad_optional_access();
    return ptr_.get();
  }

  std::unique_ptr<T> ptr_;
};

/// Always holds a T, kept out of line: for a large member of a rare alternative of a
/// variant, whose size would otherwise set the size of every alternative. Copies are deep,
/// == compares contents; a moved-from one reads as T{}.
template <class T>
class Indirect {
 public:
  Indirect() = default;
  Indirect(const T& value) : ptr_(std::make_unique<T>(value)) {}  // NOLINT
  Indirect(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Indirect(const Indirect& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) get() = *other;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  Indirect& operator=(const T& value) {
    get() = value;
    return *this;
  }
  Indirect& operator=(T&& value) {
    get() = std::move(value);
    return *this;
  }

  T& get() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  const T& get() const { return ptr_ ? *ptr_ : Empty(); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

  friend bool operator==(const Indirect& a, const Indirect& b) { return *a == *b; }

 private:
  static const T& Empty() {
    static const T empty{};
    return empty;
  }

  std::unique_ptr<T> ptr_;
};

}  // namespace quarn
