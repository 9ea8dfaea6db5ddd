// Builds the expected bytes of codec packages field by field, written out from
// the wire tables independently of the codec under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace mirafs {
namespace testing_support {

class WireBytes {
 public:
  WireBytes& u8(uint8_t v) { return raw(&v, 1); }
  WireBytes& u32(uint32_t v) { return le(v, 4); }
  WireBytes& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  WireBytes& u64(uint64_t v) { return le(v, 8); }
  WireBytes& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  WireBytes& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return le(bits, 8);
  }
  WireBytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
    return *this;
  }
  WireBytes& append(const std::string& more) {
    bytes_ += more;
    return *this;
  }
  // Overwrites the little-endian u32 at `offset`.
  WireBytes& patch32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  WireBytes& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  WireBytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  std::string bytes_;
};

// Hexadecimal dump, two digits per byte separated by spaces, for messages.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace testing_support
}  // namespace mirafs
