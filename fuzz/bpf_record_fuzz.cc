// libFuzzer target: records of the BPF program's perf buffer through
// HandleRecord (request end, request hang with its mount lookup, vduse
// message time-out, any other type, any size). The device number and the
// request id are folded into 16 values each before the call, so the metric
// series the records create stay few; every other byte is passed as it came.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "fuzz_support.h"
#include "mountwarden/bpf_program.h"
#include "mountwarden/bpf_tracer.h"
#include "mountwarden/host_paths.h"

namespace {

mirafs::mountwarden::BpfTracer* Tracer() {
  static mirafs::mountwarden::BpfTracer* tracer = [] {
    gflags::SetCommandLineOption("minloglevel", "3");  // hang and time-out records log a line each
    mirafs::mountwarden::HostPaths paths;
    paths.proc_mounts = (mirafs::fuzzing::ScratchDir() / "mounts").string();
    mirafs::fuzzing::WriteFile(paths.proc_mounts, "src /mnt/a fuse.xyz rw,devname=tag-a,dev=1 0 0\n"
                                                  "other /mnt/b fuse rw,dev=2 0 0\nshort\n");
    mirafs::mountwarden::SetHostPaths(paths);
    return new mirafs::mountwarden::BpfTracer("bpf-tracer", 30, 300);
  }();
  return tracer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirafs::mountwarden::BpfTracer* tracer = Tracer();
  // A heap copy of exactly the input, so reads past it are caught.
  std::vector<uint8_t> record(data, data + size);
  if (size >= offsetof(mirafs::mountwarden::bpf_data_t, id) + sizeof(uint64_t)) {
    record[2] &= 0x0f;  // dev, low byte
    record[3] = 0;
    for (size_t i = 9; i < 16; ++i) record[i] = 0;  // id above its low byte
    record[8] &= 0x0f;
  }
  mirafs::mountwarden::HandleRecord(tracer, record.empty() ? nullptr : record.data(), static_cast<int>(size));
  return 0;
}
