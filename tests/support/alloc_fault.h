// Allocation failures on demand, for the tests of servers that must survive
// running out of memory. Including this header REPLACES the global operator
// new and delete of the program: include it in exactly one source file of a
// test binary that is meant to have them replaced.
//
// The test arms a count, and the allocation of that number made from then on
// by the threads it names (every thread but its own, or one thread) throws
// std::bad_alloc, once. A thread may exempt its own code. Every form of
// operator new and delete goes through malloc and free here.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_fault {

inline std::atomic<bool> armed{false};
inline std::atomic<long> countdown{0};
inline std::atomic<pid_t> spared{0};  // the arming thread
inline std::atomic<pid_t> only{0};    // 0: every other thread
inline std::atomic<bool> fired{false};
inline thread_local bool exempt = false;

inline void* Allocate(size_t n) {
  if (armed.load(std::memory_order_relaxed) && !exempt) {
    const pid_t tid = ::gettid();
    if (tid != spared.load() && (only.load() == 0 || tid == only.load()) && countdown.fetch_sub(1) == 1) {
      armed = false;
      fired = true;
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Fails the `n`-th allocation from now of thread `thread` (0: of every
// thread but the caller's).
inline void Arm(long n, pid_t thread = 0) {
  fired = false;
  spared = ::gettid();
  only = thread;
  countdown = n;
  armed = true;
}
// Whether the failure happened; disarms it.
inline bool Disarm() {
  armed = false;
  return fired.load();
}

// The calling thread's allocations never fail while it lives.
struct Exempt {
  Exempt() { exempt = true; }
  ~Exempt() { exempt = false; }
};

}  // namespace alloc_fault

void* operator new(size_t n) { return alloc_fault::Allocate(n); }
void* operator new[](size_t n) { return alloc_fault::Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc_fault::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
