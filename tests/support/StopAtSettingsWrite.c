// Preloaded into a child process by the shell tests: the first settings write stops the
// process (SIGSTOP) between writing its temporary file and renaming it over the settings file,
// so a test can signal it at exactly that point instead of racing a write of a few
// milliseconds.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

int rename(const char* from, const char* to) {
    static int stopped = 0;
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const char* base = strrchr(from, '/');
    if (!stopped && strstr(base ? base + 1 : from, "spendlark-write-") != NULL) {
        stopped = 1;
        raise(SIGSTOP);
    }
    return real(from, to);
}
