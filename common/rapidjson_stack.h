// RapidJSON's scratch stack, as every part of this tree uses it (the reader's
// decoded strings and open values, a document's values under construction, a
// writer's levels, a string buffer's bytes).
//
// The library's own stack adds offsets to its still-null pointer before its
// first allocation, which is undefined behaviour. This one keeps a size and a
// capacity and does pointer arithmetic only inside an allocated buffer; the
// bytes it hands out are laid out exactly as the library lays them out.
//
// It is a specialization for the library's default allocator, so it must be
// the one every translation unit sees: the build includes this header ahead of
// every C++ source (see the top CMakeLists.txt), never include it by hand.
#pragma once

#ifndef RAPIDJSON_NAMESPACE
#error "RapidJSON's namespace is set by the build (top CMakeLists.txt)"
#endif

#include <rapidjson/allocators.h>
#include <rapidjson/internal/stack.h>

#include <cstddef>
#include <new>

RAPIDJSON_NAMESPACE_BEGIN
namespace internal {

template <>
class Stack<CrtAllocator> {
 public:
  using Allocator = CrtAllocator;

  // The allocator is stateless; the one given is not needed.
  Stack(Allocator* /*allocator*/, size_t initial_capacity) : initial_capacity_(initial_capacity) {}
  Stack(Stack&& other) noexcept { Take(other); }
  Stack& operator=(Stack&& other) noexcept {
    if (&other != this) {
      Allocator::Free(bottom_);
      Take(other);
    }
    return *this;
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { Allocator::Free(bottom_); }

  void Swap(Stack& other) noexcept {
    internal::Swap(bottom_, other.bottom_);
    internal::Swap(size_, other.size_);
    internal::Swap(capacity_, other.capacity_);
    internal::Swap(initial_capacity_, other.initial_capacity_);
  }

  void Clear() { size_ = 0; }
  // An empty stack gives its buffer back; another keeps just what it holds.
  void ShrinkToFit() {
    if (size_ == 0) {
      Allocator::Free(bottom_);
      bottom_ = nullptr;
      capacity_ = 0;
    } else {
      Resize(size_);
    }
  }

  template <typename T>
  void Reserve(size_t count = 1) {
    if (capacity_ - size_ < sizeof(T) * count) Grow(sizeof(T) * count);
  }
  template <typename T>
  T* Push(size_t count = 1) {
    Reserve<T>(count);
    return PushUnsafe<T>(count);
  }
  // Caller reserved the room.
  template <typename T>
  T* PushUnsafe(size_t count = 1) {
    RAPIDJSON_ASSERT(capacity_ - size_ >= sizeof(T) * count);
    T* top = reinterpret_cast<T*>(bottom_ + size_);
    size_ += sizeof(T) * count;
    return top;
  }
  template <typename T>
  T* Pop(size_t count) {
    RAPIDJSON_ASSERT(size_ >= sizeof(T) * count);
    size_ -= sizeof(T) * count;
    return reinterpret_cast<T*>(bottom_ + size_);
  }

  template <typename T>
  T* Top() {
    RAPIDJSON_ASSERT(size_ >= sizeof(T));
    return reinterpret_cast<T*>(bottom_ + (size_ - sizeof(T)));
  }
  template <typename T>
  const T* Top() const {
    RAPIDJSON_ASSERT(size_ >= sizeof(T));
    return reinterpret_cast<const T*>(bottom_ + (size_ - sizeof(T)));
  }
  template <typename T>
  T* End() {
    return reinterpret_cast<T*>(bottom_ == nullptr ? nullptr : bottom_ + size_);
  }
  template <typename T>
  const T* End() const {
    return reinterpret_cast<const T*>(bottom_ == nullptr ? nullptr : bottom_ + size_);
  }
  template <typename T>
  T* Bottom() {
    return reinterpret_cast<T*>(bottom_);
  }
  template <typename T>
  const T* Bottom() const {
    return reinterpret_cast<const T*>(bottom_);
  }

  bool HasAllocator() const { return true; }
  Allocator& GetAllocator() { return allocator_; }
  bool Empty() const { return size_ == 0; }
  size_t GetSize() const { return size_; }
  size_t GetCapacity() const { return capacity_; }

 private:
  // The library's growth: the initial capacity first, then half as much again
  // each time, and never less than what is asked.
  void Grow(size_t more) {
    size_t capacity = bottom_ == nullptr ? initial_capacity_ : capacity_ + (capacity_ + 1) / 2;
    if (capacity < size_ + more) capacity = size_ + more;
    Resize(capacity);
  }
  void Resize(size_t capacity) {
    void* resized = allocator_.Realloc(bottom_, capacity_, capacity);
    if (resized == nullptr) throw std::bad_alloc();
    bottom_ = static_cast<char*>(resized);
    capacity_ = capacity;
  }
  void Take(Stack& other) noexcept {
    bottom_ = other.bottom_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    initial_capacity_ = other.initial_capacity_;
    other.bottom_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }

  Allocator allocator_;
  char* bottom_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t initial_capacity_ = 0;
};

}  // namespace internal
RAPIDJSON_NAMESPACE_END

// The build puts RapidJSON into a namespace of its own (see the top
// CMakeLists.txt); this is the one place that names it, so code writes
// rapidjson:: as usual.
namespace rapidjson = RAPIDJSON_NAMESPACE;
