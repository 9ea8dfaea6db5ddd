// The allocator's options, which jemalloc reads from this symbol when it
// starts (the executable exports it; see exports.map).
//
// oversize_threshold:0: by default jemalloc serves allocations of 8 MiB and
// more from an arena of their own that gives freed pages back to the kernel
// at once, so every large control request (its input buffer, the copy the
// JSON reader parses in place) would have its pages mapped and faulted in
// afresh: a 12 or 16 MiB request cost about ten times a byte what a 4 MiB
// one does. Without that arena, large allocations come from the ordinary
// arenas, whose freed pages are kept for the next request and given back to
// the kernel by the usual decay as they go unused.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:0";
}
