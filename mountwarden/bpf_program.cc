#include "mountwarden/bpf_program.h"

namespace mirafs {
namespace mountwarden {

// fuse_args and fuse_req redeclare the leading part of the kernel's private
// FUSE structures in the layout of the proxy module's build, up to the last
// field read. The plain member accesses through the request pointer become
// kernel memory reads when BCC compiles the text.
const std::string BPF_PROGRAM = R"BPF(
#include <linux/fuse.h>
#include <linux/refcount.h>
#include <linux/wait.h>

#define VDUSE_NAME_MAX 256

struct fuse_args {
    u64 nodeid;
    u32 opcode;
};

struct fuse_req {
    struct list_head list;
    struct list_head intr_entry;
    struct fuse_args *args;
    refcount_t count;
    unsigned long flags;
    struct {
        struct fuse_in_header h;
    } in;
    struct {
        struct fuse_out_header h;
    } out;
    wait_queue_head_t waitq;
    u64 start;
    u64 init;
    u64 issue;
    u64 finish;
    u64 end;
};

struct data_t {
    u16 type;
    u16 dev;
    u32 opcode;
    u64 id;
    union {
        struct {
            u64 start;
            u64 init;
            u64 issue;
            u64 finish;
            u64 end;
        } end;
        struct {
            u64 time;
        } hang;
        char name[VDUSE_NAME_MAX];
    } u;
};

BPF_PERF_OUTPUT(events);

int on_fuse_request_end(struct bpf_raw_tracepoint_args *ctx) {
    struct data_t data = {};
    struct fuse_req *req = (struct fuse_req *)ctx->args[0];
    data.type = 1;
    data.dev = (u16)ctx->args[1];
    data.opcode = req->args->opcode;
    data.id = req->in.h.unique;
    data.u.end.start = req->start;
    data.u.end.init = req->init;
    data.u.end.issue = req->issue;
    data.u.end.finish = req->finish;
    data.u.end.end = req->end;
    events.perf_submit(ctx, &data, sizeof(data));
    return 0;
}

int on_fuse_request_hang(struct bpf_raw_tracepoint_args *ctx) {
    struct data_t data = {};
    struct fuse_req *req = (struct fuse_req *)ctx->args[0];
    data.type = 2;
    data.dev = (u16)ctx->args[1];
    data.opcode = req->args->opcode;
    data.id = req->in.h.unique;
    data.u.hang.time = (u64)ctx->args[2];
    events.perf_submit(ctx, &data, sizeof(data));
    return 0;
}

int on_vduse_msg_timeout(struct bpf_raw_tracepoint_args *ctx) {
    struct data_t data = {};
    data.type = 3;
    bpf_probe_read_kernel_str(data.u.name, sizeof(data.u.name), (const void *)ctx->args[0]);
    events.perf_submit(ctx, &data, sizeof(data));
    return 0;
}
)BPF";

}  // namespace mountwarden
}  // namespace mirafs
