// The heartbeat's credential file and the cloud configuration file: any bytes
// in the file give a clear result (22 or the default address), never a crash,
// and never a secret with a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ecs_meta.h"
#include "fuzz_support.h"
#include "mountwarden/heartbeat.h"

namespace {

const std::string& FilePath() {
  static const std::string path = (mirafs::fuzzing::ScratchDir() / "credentials.json").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto [rc, ak, sk, token] = mirafs::mountwarden::HeartBeat::GetCredentialInfo(FilePath());
  if (rc != 0 && !(ak.empty() && sk.empty() && token.empty())) std::abort();
  if (rc == 0 && (token.find('\n') != std::string::npos || token.find('\r') != std::string::npos)) std::abort();
  const std::string url = mirafs::common::GetEcsMetaBaseUrlImpl(FilePath());
  if (!mirafs::common::IsValidEcsMetaBaseUrl(url)) std::abort();
  return 0;
}
