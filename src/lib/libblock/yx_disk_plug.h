/* The disk plug-in interface: a shared library that exports these entry
 * points with C linkage becomes a block driver when it is loaded
 * (bd_load_plugins). This header is plain C so that plug-ins can be built
 * in C or C++.
 *
 * Calls and results:
 * - yx_disk_plug_name, _version, _support_exts, _support_open: texts that
 *   live as long as the library (name, version, the globs it takes, and a
 *   free description of the opens it supports).
 * - yx_disk_plug_init(host): once, after every entry point was found and
 *   before any other call but the texts; 0, or negative to stay unloaded.
 *   The host record carries the host's log function; it may be called from
 *   any thread as long as the library is loaded.
 * - yx_disk_plug_probe(path, flags): 0 when the plug-in opens the path (a
 *   path or URL, with the block layer's open flags).
 * - yx_disk_plug_open(url, flags, err): a device handle, or NULL with a
 *   NUL-terminated reason in err (YX_PLUG_ERR_SIZE bytes).
 * - yx_disk_plug_close(h): 0 or negative; the handle is gone either way.
 * - yx_disk_plug_last_errno(h): the POSIX errno of the handle's last failed
 *   call (h may be NULL for the last failure of the library).
 * - yx_disk_plug_fsize, _sector_size, _is_fixed_size: the device's size in
 *   bytes, its sector size, and non-zero when its size never changes (else
 *   writes past the end grow it).
 * - yx_disk_plug_pread / _pwrite(h, buf, len, offset): the bytes moved (at
 *   most len), or negative with the errno left for last_errno.
 * - yx_disk_plug_sync(h) (optional): 0 or negative.
 */
#ifndef YX_DISK_PLUG_H
#define YX_DISK_PLUG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YX_PLUG_HOST_SIZE 8
#define YX_PLUG_ERR_SIZE 4096

/* (level word, module, source file, line, function, errno, format, ...);
 * levels as the host's log: 3 err, 4 warn, 6 info, 7 debug, 8 verbose. */
typedef int (*yx_plug_log_fn)(int32_t level_word, const char *module, const char *file,
                              int32_t line, const char *func, int32_t eno, const char *fmt, ...);

typedef struct yx_plug_host {
    uint32_t size; /* YX_PLUG_HOST_SIZE */
    yx_plug_log_fn log;
} yx_plug_host;

const char *yx_disk_plug_name(void);
const char *yx_disk_plug_version(void);
const char *yx_disk_plug_support_exts(void);
const char *yx_disk_plug_support_open(void);
int yx_disk_plug_init(const yx_plug_host *host);
int yx_disk_plug_probe(const char *path, uint32_t flags);
void *yx_disk_plug_open(const char *url, uint32_t flags, char *err);
int yx_disk_plug_close(void *h);
int yx_disk_plug_last_errno(void *h);
uint64_t yx_disk_plug_fsize(void *h);
uint32_t yx_disk_plug_sector_size(void *h);
int yx_disk_plug_is_fixed_size(void *h);
int64_t yx_disk_plug_pread(void *h, void *buf, size_t len, uint64_t offset);
int64_t yx_disk_plug_pwrite(void *h, const void *buf, size_t len, uint64_t offset);
int yx_disk_plug_sync(void *h);

#ifdef __cplusplus
}
#endif

#endif
