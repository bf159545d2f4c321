// jemalloc's settings, read at the process's first allocation (the sanitizer build does not
// link jemalloc, and there this is never read). A background thread gives freed pages back some
// seconds after they were freed, so no thread of ours holds the allocator while memory goes back
// and the window never waits for it: glibc's malloc_trim locks each arena while it walks the
// heap, and the window's next allocation waited for it for hundreds of milliseconds.
// Two arenas and small thread caches keep an idle start within about a megabyte of glibc's (the
// defaults, four arenas a processor and caches of hundreds of blocks, took 2.3 MB more).
extern "C" {
__attribute__((used)) const char* malloc_conf =
    "background_thread:true,narenas:2,tcache_max:4096,tcache_nslots_small_max:16,"
    "tcache_nslots_large:4";
}
