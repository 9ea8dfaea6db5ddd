// bvar::Status<T>: one value, set and read back as is.
#pragma once

#include <atomic>

namespace bvar {

template <typename T>
class Status {
 public:
  Status() : value_(T()) {}
  explicit Status(const T& value) : value_(value) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  void set_value(const T& value) { value_.store(value, std::memory_order_relaxed); }
  T get_value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

}  // namespace bvar
