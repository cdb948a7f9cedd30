/* A disk plug-in of the tests: a device over one file. Query keys of the
 * open URL steer it: fixed=1 (fixed size), fail_read=<errno>, zero_errno=1
 * (reads fail without an errno), bad_count=1 (reads claim 100 bytes more
 * than asked), open_fail=1 / open_fail=long (an open failure with a short
 * or an unterminated text). Built in variants: PLUG_NAME, PLUG_EXTS,
 * NO_PREAD, NO_SYNC. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libblock/yx_disk_plug.h"

#ifndef PLUG_NAME
#define PLUG_NAME "tst"
#endif
#ifndef PLUG_EXTS
#define PLUG_EXTS "*.tst"
#endif

struct tdev {
    int fd;
    int last_errno;
    int fixed;
    int fail_read;
    int zero_errno;
    int bad_count;
};

static const yx_plug_host *g_host;

static int query_int(const char *url, const char *key)
{
    const char *q = strchr(url, '?');
    size_t n = strlen(key);
    for (const char *p = q; p; p = strchr(p + 1, '&'))
        if (!strncmp(p + 1, key, n) && p[1 + n] == '=') return atoi(p + 2 + n);
    return 0;
}

static int query_is(const char *url, const char *kv)
{
    const char *q = strchr(url, '?');
    size_t n = strlen(kv);
    for (const char *p = q; p; p = strchr(p + 1, '&'))
        if (!strncmp(p + 1, kv, n) && (p[1 + n] == '&' || !p[1 + n])) return 1;
    return 0;
}

static void path_of(const char *url, char *out, size_t size)
{
    size_t n = strcspn(url, "?");
    if (n >= size) n = size - 1;
    memcpy(out, url, n);
    out[n] = '\0';
}

const char *yx_disk_plug_name(void) { return PLUG_NAME; }
const char *yx_disk_plug_version(void) { return "1.0"; }
const char *yx_disk_plug_support_exts(void) { return PLUG_EXTS; }
const char *yx_disk_plug_support_open(void) { return "ro,rw"; }

int yx_disk_plug_init(const yx_plug_host *host)
{
    if (!host || host->size != YX_PLUG_HOST_SIZE) return -1;
    if (getenv("YXT_PLUG_FAIL_INIT")) return -7;
    g_host = host;
    setenv("YXT_PLUG_INIT_" PLUG_NAME, "1", 1);
    return 0;
}

int yx_disk_plug_probe(const char *path, uint32_t flags)
{
    char p[4096];
    (void)flags;
    path_of(path, p, sizeof(p));
    return fnmatch(PLUG_EXTS, p, 0) == 0 ? 0 : 1;
}

void *yx_disk_plug_open(const char *url, uint32_t flags, char *err)
{
    char path[4096];
    path_of(url, path, sizeof(path));
    if (query_is(url, "open_fail=long")) {
        memset(err, 'x', YX_PLUG_ERR_SIZE);
        return NULL;
    }
    if (query_is(url, "open_fail=1")) {
        snprintf(err, YX_PLUG_ERR_SIZE, "tst cannot open %.2048s", path);
        return NULL;
    }
    int fd = open(path, (flags & 0x6) ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        snprintf(err, YX_PLUG_ERR_SIZE, "open %.2048s: %.1024s", path, strerror(errno));
        return NULL;
    }
    struct tdev *d = calloc(1, sizeof(*d));
    d->fd = fd;
    d->fixed = query_int(url, "fixed");
    d->fail_read = query_int(url, "fail_read");
    d->zero_errno = query_int(url, "zero_errno");
    d->bad_count = query_int(url, "bad_count");
    g_host->log(7, "tstplug", __FILE__, __LINE__, __func__, 0, "tstplug %s open [%s] fd=%d",
                PLUG_NAME, path, fd);
    return d;
}

int yx_disk_plug_close(void *h)
{
    struct tdev *d = h;
    int rc = close(d->fd);
    free(d);
    return rc;
}

int yx_disk_plug_last_errno(void *h) { return h ? ((struct tdev *)h)->last_errno : 0; }

uint64_t yx_disk_plug_fsize(void *h)
{
    struct stat st;
    return fstat(((struct tdev *)h)->fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

uint32_t yx_disk_plug_sector_size(void *h) { (void)h; return 512; }
int yx_disk_plug_is_fixed_size(void *h) { return ((struct tdev *)h)->fixed; }

#ifndef NO_PREAD
int64_t yx_disk_plug_pread(void *h, void *buf, size_t len, uint64_t offset)
{
    struct tdev *d = h;
    if (d->fail_read) {
        d->last_errno = d->fail_read;
        return -1;
    }
    if (d->zero_errno) {
        d->last_errno = 0;
        return -1;
    }
    ssize_t n = pread(d->fd, buf, len, (off_t)offset);
    if (n < 0) d->last_errno = errno;
    return d->bad_count && n >= 0 ? n + 100 : n;
}
#endif

int64_t yx_disk_plug_pwrite(void *h, const void *buf, size_t len, uint64_t offset)
{
    struct tdev *d = h;
    ssize_t n = pwrite(d->fd, buf, len, (off_t)offset);
    if (n < 0) d->last_errno = errno;
    return n;
}

#ifndef NO_SYNC
int yx_disk_plug_sync(void *h)
{
    struct tdev *d = h;
    if (fsync(d->fd) != 0) {
        d->last_errno = errno;
        return -1;
    }
    return 0;
}
#endif
