// Process-wide objects that are created once, on first use, and never
// destroyed (so they stay usable while static objects are torn down).
#pragma once

namespace butil {

template <typename T>
T* GetLeakySingleton() {
  // Function-local statics are initialised exactly once, thread-safely.
  static T* const instance = new T();
  return instance;
}

}  // namespace butil
