// System-call failures on demand, made by the kernel itself: a seccomp filter
// answers one system call with an error number instead of running it. A
// filter cannot be taken back, and it binds the calling thread and every
// process that thread forks from then on (across execve too), so install it
// on a thread or in a child process of its own.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mirafs {
namespace testing_support {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// From now on, system call `nr` made by the calling thread (and the
// processes it forks) fails with `err`; with `arg` 0 to 5, only calls whose
// argument of that index equals `value` (its low 32 bits) do. Returns 0, or
// the error number of a failed set-up (no seccomp here, say).
inline int FailSyscall(long nr, int err, int arg = -1, uint32_t value = 0) {
  const uint32_t nr32 = static_cast<uint32_t>(nr);
  const uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
  // With no argument to match, the two steps below compare the number with
  // itself. Little-endian: the low half of a 64-bit argument comes first.
  const uint32_t load = static_cast<uint32_t>(arg < 0 ? offsetof(struct seccomp_data, nr)
                                                      : offsetof(struct seccomp_data, args) + arg * sizeof(uint64_t));
  const uint32_t expected = arg < 0 ? nr32 : value;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr32, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, load),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, expected, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, fail),
  };
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(sizeof(code) / sizeof(code[0]));
  program.filter = code;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return errno;
  return 0;
}

}  // namespace testing_support
}  // namespace mirafs
