// jemalloc's settings, read at the process's first allocation (the sanitizer build does not
// link jemalloc, and there this is never read). Background threads give freed pages back some
// seconds after they were freed, so no thread of ours holds the allocator while memory goes back
// and the window never waits for it: glibc's malloc_trim locks each arena while it walks the
// heap, and the window's next allocation waited for it for hundreds of milliseconds.
extern "C" {
__attribute__((used)) const char* malloc_conf = "background_thread:true";
}
