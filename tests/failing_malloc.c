/* Fault injection for the tests: preloaded with LD_PRELOAD, it makes one chosen heap
 * allocation fail. Python arms it through ctypes with fail_allocation(n): the n-th
 * malloc, calloc or realloc from then on returns null, once; failure_fired() tells
 * whether it has. Unarmed, it only forwards to glibc. */

#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

static long countdown = 0; /* 0: unarmed */
static int fired = 0;

void fail_allocation(long n) {
    countdown = n;
    fired = 0;
}

int failure_fired(void) { return fired; }

static int should_fail(void) {
    if (countdown == 0 || --countdown != 0) {
        return 0;
    }
    fired = 1;
    return 1;
}

void *malloc(size_t size) { return should_fail() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) {
    return should_fail() ? NULL : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    return should_fail() ? NULL : __libc_realloc(block, size);
}
