/* A stand-in for an AFF4 library, built by the tests: an "object" is the
 * raw bytes of the .aff4 file. It counts its init calls (aff4_stub_inits)
 * and makes init slow, so that racing first opens overlap. NO_READ builds a
 * variant without AFF4_read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_int g_inits;

int aff4_stub_inits(void) { return atomic_load(&g_inits); }

const char *AFF4_version(void) { return "stub 1.0"; }

int AFF4_init(void)
{
    struct timespec ts = {0, 50 * 1000 * 1000};
    atomic_fetch_add(&g_inits, 1);
    nanosleep(&ts, 0);
    return 0;
}

/* "zero.aff4" fails without setting errno. */
int AFF4_open(const char *path)
{
    size_t n = strlen(path);
    if (n >= 10 && strcmp(path + n - 10, "/zero.aff4") == 0) {
        errno = 0;
        return -1;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}
int AFF4_close(int h) { return close(h); }

uint64_t AFF4_object_size(int h)
{
    struct stat st;
    return fstat(h, &st) == 0 ? (uint64_t)st.st_size : 0;
}

#ifndef NO_READ
int64_t AFF4_read(int h, uint64_t offset, void *buf, size_t len)
{
    return pread(h, buf, len, (off_t)offset);
}
#endif
