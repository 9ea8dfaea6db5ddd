// The kernel side of the BPF tracer: the program text that BCC compiles once
// per traced proxy module, and the event record its handlers submit to the
// perf output map "events".
//
// Handlers (raw tracepoints of a proxy module, <v> its version text):
//   on_fuse_request_end   fuse_request_end_<v>   record type 1
//   on_fuse_request_hang  fuse_request_hang_<v>  record type 2
//   on_vduse_msg_timeout  vduse_msg_timeout_<v>  record type 3
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirafs {
namespace mountwarden {

// Must equal VDUSE_NAME_MAX in the program text.
constexpr size_t kVduseNameMax = 256;

enum BpfRecordType : uint16_t {
  kBpfRequestEnd = 1,
  kBpfRequestHang = 2,
  kBpfMsgTimeout = 3,
};

// One event, 272 bytes in the machine's byte order; every byte a handler does
// not set is zero. The program text calls it data_t.
struct bpf_data_t {
  uint16_t type;    // BpfRecordType
  uint16_t dev;     // low 16 bits of the FUSE device number; 0 in type 3
  uint32_t opcode;  // FUSE opcode; 0 in type 3
  uint64_t id;      // the request's unique id; 0 in type 3
  union {
    struct {  // type 1: the request's time stamps
      uint64_t start;
      uint64_t init;
      uint64_t issue;
      uint64_t finish;
      uint64_t end;
    } end;
    struct {  // type 2
      uint64_t time;
    } hang;
    char name[kVduseNameMax];  // type 3: vduse device name, zero-terminated
  } u;
};

static_assert(sizeof(bpf_data_t) == 272, "the kernel side submits 272-byte records");
static_assert(offsetof(bpf_data_t, type) == 0, "record layout");
static_assert(offsetof(bpf_data_t, dev) == 2, "record layout");
static_assert(offsetof(bpf_data_t, opcode) == 4, "record layout");
static_assert(offsetof(bpf_data_t, id) == 8, "record layout");
static_assert(offsetof(bpf_data_t, u) == 16, "record layout");
static_assert(offsetof(bpf_data_t, u.end.start) == 16 && offsetof(bpf_data_t, u.end.init) == 24 &&
                  offsetof(bpf_data_t, u.end.issue) == 32 && offsetof(bpf_data_t, u.end.finish) == 40 &&
                  offsetof(bpf_data_t, u.end.end) == 48,
              "record layout: request-end time stamps");
static_assert(offsetof(bpf_data_t, u.hang.time) == 16, "record layout: hang time");
static_assert(offsetof(bpf_data_t, u.name) == 16 && sizeof(bpf_data_t::u) == kVduseNameMax,
              "record layout: vduse name");

// The program text in BCC's C dialect; built once, never changed.
extern const std::string BPF_PROGRAM;

}  // namespace mountwarden
}  // namespace mirafs
