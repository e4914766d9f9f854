// Preloaded into a server (LD_PRELOAD) to count its heap allocations:
// malloc, calloc, realloc and the aligned forms (operator new comes through
// malloc). Every 100 ms the count goes to the file named by
// MALLOC_COUNT_FILE, where the benchmark reads it before and after an
// interval.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<unsigned long long> count{0};
}

extern "C" {

void* malloc(size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) noexcept { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

}  // extern "C"

static void* writer(void* path) {
    for (;;) {
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.tmp", (const char*)path);
        FILE* f = fopen(tmp, "w");
        if (f) {
            fprintf(f, "%llu\n", (unsigned long long)count.load());
            fclose(f);
            rename(tmp, (const char*)path);
        }
        struct timespec ts = {0, 100000000};
        nanosleep(&ts, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("MALLOC_COUNT_FILE");
    if (!path || !*path) return;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &attr, writer, (void*)path);
}
