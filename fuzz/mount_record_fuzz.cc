// The mount-record reader over files of any content: it never throws or
// crashes, and every record it returns belongs to the instance, has a mount
// id, an address and a mount point, and appears once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "common/mount_record.h"
#include "fuzz_support.h"

using mirafs::fuzzing::Require;

namespace {

constexpr char kName[] = "nevo";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The low four bits of this byte choose which files exist: 1 the aggregate file, 2 and 4 the two
  // mount files, 8 a directory named like a mount file; for example, 5 writes only the aggregate
  // and b.json.
  const uint8_t files = in.ConsumeIntegral<uint8_t>();
  // Each string takes at most `size` bytes, and the second mount file gets whatever is left.
  const std::string aggregate = in.ConsumeRandomLengthString(size);
  const std::string first = in.ConsumeRandomLengthString(size);
  const std::string second = in.ConsumeRemainingBytesAsString();

  const std::filesystem::path dir = mirafs::fuzzing::ScratchDir() / "records";
  const std::filesystem::path base = dir / "conf" / kName;
  std::error_code ec;
  // The scratch folder outlives each input, so the last input's files are cleared first; otherwise
  // an earlier input's records would be read again.
  std::filesystem::remove_all(dir, ec);
  if (files & 1) mirafs::fuzzing::WriteFile(base / (std::string(kName) + ".json"), aggregate);
  if (files & 2) mirafs::fuzzing::WriteFile(base / "mounts" / "a.json", first);
  if (files & 4) mirafs::fuzzing::WriteFile(base / "mounts" / "b.json", second);
  if (files & 8) std::filesystem::create_directories(base / "mounts" / "dir.json", ec);

  const mirafs::common::ReadMountRecordsResult result = mirafs::common::ReadMountRecords(dir, kName);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& record : result.records) {
    const auto& info = record.mount_info;
    Require(info.instance_name() == kName, "a record belongs to the instance", info.ShortDebugString());
    Require(info.has_vip() && !info.mountpoint().empty() && !record.mount_id.empty(), "a record is complete",
            info.ShortDebugString());
    // The key is mount point and mount id together, so only records sharing both count as the
    // same.
    Require(seen.emplace(info.mountpoint(), record.mount_id).second, "a record appears once",
            info.ShortDebugString());
  }
  return 0;
}
