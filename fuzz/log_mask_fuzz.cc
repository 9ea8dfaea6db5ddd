// Fuzzes the credential mask that outside text passes on its way into logs
// and metric tags: it must never crash, never lengthen a text by more than the
// masks it writes, and never leave a masked value in its output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mirafs::common::MaskCredentials(text);
  // Each mask replaces a value of at least zero bytes by "***".
  if (masked.size() > text.size() + 3 * (text.size() / 13 + 1)) std::abort();
  // Masking is stable: a masked text masks to itself.
  if (mirafs::common::MaskCredentials(masked) != masked) std::abort();
  static_cast<void>(mirafs::common::MaskForLog(text));
  return 0;
}
