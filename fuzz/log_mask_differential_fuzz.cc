// Differential fuzz target for the credential mask: MaskCredentials reads for
// a key only where its cheap test of the bytes finds one may start; reading
// at every byte must find the same. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mirafs::common::MaskCredentials(text);
  const std::string reference = mirafs::common::MaskCredentialsReadingEveryByte(text);
  if (masked != reference) {
    std::fprintf(stderr, "mask differential\ninput:     %s\nmasked:    %s\nreference: %s\n", std::string(text).c_str(),
                 masked.c_str(), reference.c_str());
    std::abort();
  }
  return 0;
}
