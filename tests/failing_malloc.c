/* Fault injection for the tests: preloaded with LD_PRELOAD, it makes chosen heap
 * allocations fail. Python arms it through ctypes: fail_allocations(n, count) makes
 * the n-th malloc, calloc or realloc from then on return null, and the count - 1
 * after it too, once; fail_allocation(n) fails the n-th alone. failure_fired() tells
 * whether the first has failed, and failed_in() names the file of the code that asked
 * for it (libsixel, the module, libc's qsort...). Unarmed, it only forwards to glibc. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

static long countdown = 0; /* 0: unarmed */
static long burst = 0;     /* failures still to come once the first has */
static int fired = 0;
static void *first_caller = NULL;

void fail_allocations(long n, long count) {
    countdown = n;
    burst = count;
    fired = 0;
    first_caller = NULL;
}

void fail_allocation(long n) { fail_allocations(n, 1); }

int failure_fired(void) { return fired; }

const char *failed_in(void) {
    Dl_info info;
    if (first_caller == NULL || dladdr(first_caller, &info) == 0 || info.dli_fname == NULL) {
        return "";
    }
    return info.dli_fname;
}

static int should_fail(void *caller) {
    if (countdown == 0 || --countdown != 0) {
        return 0;
    }
    if (!fired) {
        fired = 1;
        first_caller = caller;
    }
    if (--burst > 0) {
        countdown = 1;
    }
    return 1;
}

void *malloc(size_t size) {
    return should_fail(__builtin_return_address(0)) ? NULL : __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    return should_fail(__builtin_return_address(0)) ? NULL : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    return should_fail(__builtin_return_address(0)) ? NULL : __libc_realloc(block, size);
}
