// Reading a whole small file that comes from outside, with a size cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mirafs {
namespace common {

// Reads the regular file at `path` into `*data` (appended). Anything that is
// not a regular file (a FIFO or device could block or never end) and a file
// longer than `max_bytes` are refused. False with the reason in `*error` on
// any failure; `*data` is then unspecified. Never throws for I/O failures.
bool ReadRegularFileCapped(const std::filesystem::path& path, uint64_t max_bytes, std::string* data,
                           std::string* error);

}  // namespace common
}  // namespace mirafs
