// Growable byte queue for a connection's unread input: bytes are appended at
// the tail and consumed from the head, without zero-filling new room.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace sockline {

class ByteBuffer {
 public:
  char* data() { return buf_.get() + begin_; }
  const char* data() const { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return cap_; }

  // The capacity Reserve(n) leaves.
  size_t CapacityFor(size_t n) const {
    if (cap_ - end_ >= n || Compacts(n)) return cap_;
    return std::max({cap_ * 2, size() + n, kMinCapacity});
  }

  // Room for `n` more bytes at tail().
  void Reserve(size_t n) {
    if (cap_ - end_ >= n) return;
    const size_t used = size();
    if (Compacts(n)) {
      if (used > 0) std::memmove(buf_.get(), buf_.get() + begin_, used);
      begin_ = 0;
      end_ = used;
      return;
    }
    const size_t new_cap = CapacityFor(n);
    std::unique_ptr<char[]> fresh(new char[new_cap]);
    if (used > 0) std::memcpy(fresh.get(), buf_.get() + begin_, used);
    buf_ = std::move(fresh);
    cap_ = new_cap;
    begin_ = 0;
    end_ = used;
  }
  char* tail() { return buf_.get() + end_; }
  void Commit(size_t n) { end_ += n; }

  void Append(const char* p, size_t n) {
    if (n == 0) return;
    Reserve(n);
    std::memcpy(tail(), p, n);
    end_ += n;
  }

  // Drops `n` bytes from the head. An emptied buffer gives back large memory
  // so an idle connection does not keep the room of its biggest request.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (cap_ > kKeepCapacity) {
        buf_.reset();
        cap_ = 0;
      }
    }
  }

 private:
  // Whether Reserve(n) makes the room by moving the bytes to the front.
  bool Compacts(size_t n) const { return begin_ > 0 && cap_ - size() >= n && size() <= cap_ / 2; }

  static constexpr size_t kMinCapacity = 4096;
  static constexpr size_t kKeepCapacity = 64 * 1024;

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace sockline
