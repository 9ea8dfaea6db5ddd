// A non-owning view of characters: a pointer and a length. Nothing in this
// class ever reads past the length.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zither {

class Slice {
 public:
  Slice() : data_(""), size_(0) {}
  Slice(const char* data, size_t size) : data_(data != nullptr ? data : ""), size_(data != nullptr ? size : 0) {}
  // A C string: the length is taken once, here. A null pointer is empty.
  Slice(const char* s) : data_(s != nullptr ? s : ""), size_(s != nullptr ? std::strlen(s) : 0) {}  // NOLINT
  Slice(const std::string& s) : data_(s.data()), size_(s.size()) {}                                   // NOLINT
  Slice(std::string_view s) : data_(s.data() != nullptr ? s.data() : ""), size_(s.size()) {}          // NOLINT

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Out-of-range positions read as the NUL character instead of memory
  // beyond the view.
  char operator[](size_t n) const { return n < size_ ? data_[n] : '\0'; }

  void clear() {
    data_ = "";
    size_ = 0;
  }
  void remove_prefix(size_t n) {
    if (n > size_) n = size_;
    data_ += n;
    size_ -= n;
  }
  void remove_suffix(size_t n) { size_ -= (n > size_ ? size_ : n); }

  bool starts_with(const Slice& x) const { return x.size_ <= size_ && std::memcmp(data_, x.data_, x.size_) == 0; }
  int compare(const Slice& b) const { return ToStringView().compare(b.ToStringView()); }

  std::string ToString() const { return std::string(data_, size_); }
  std::string_view ToStringView() const { return std::string_view(data_, size_); }

 private:
  const char* data_;
  size_t size_;
};

inline bool operator==(const Slice& a, const Slice& b) { return a.ToStringView() == b.ToStringView(); }
inline bool operator!=(const Slice& a, const Slice& b) { return !(a == b); }
inline bool operator<(const Slice& a, const Slice& b) { return a.compare(b) < 0; }

}  // namespace zither
