// NoDestructor<T>: a T built in place and never destroyed, so a late user (a
// tear-down hook the runtime calls from its exit handler, after static
// destructors ran) still finds it. Constant-initialisable, and so usable with
// constinit, when the T constructor it calls is constexpr. Header-only.
#pragma once

#include <utility>

namespace zrpti {

template <typename T>
class NoDestructor {
 public:
  constexpr NoDestructor() : value_() {}
  template <typename... Args>
  constexpr explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~NoDestructor() {}  // deliberately leaves value_ alone
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  constexpr T& operator*() { return value_; }
  constexpr const T& operator*() const { return value_; }
  constexpr T* operator->() { return &value_; }
  constexpr const T* operator->() const { return &value_; }
  constexpr T* get() { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace zrpti
