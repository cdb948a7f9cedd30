// The remote-device driver ("yxd", id 4): "yxp://" and "yxps://" URLs open
// a file or device that another instance serves, through the protocol
// client. The client lives in a library above this one, so it reaches the
// driver as a table of calls that the upper library installs at start-up;
// until it does, remote opens fail with a clear error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

// Sessions and handles are the client's own objects, opaque here. Calls
// that fail leave their cause in the session's record (the errp given to
// connect). Every member is required.
struct bd_yxd_client {
    // Connects and logs in; the session, or NULL with the cause in e.
    void *(*connect)(const char *url, void *abort, errp *e);
    // Logs out and frees the session (and its handles).
    void (*exit)(void *session);
    // Keeps the server's session across a dropped connection: 0 or -1.
    int32_t (*enable_resume)(void *session);
    void *(*open)(void *session, const char *path, uint32_t flags);
    // type, size, offset, sector size and name of the open file: 0 or -1.
    int32_t (*finfo)(void *handle, uint32_t *type, uint64_t *size, uint64_t *offset,
                     uint32_t *sector_size, char *name, size_t name_size);
    const char *(*last_error_str)(const void *obj);
    // offset -1: at the handle's position. Bytes moved, or -1.
    int64_t (*read)(void *handle, void *buf, size_t len, int64_t offset);
    int64_t (*write)(void *handle, const void *buf, size_t len, int64_t offset);
    // One exchange of len plain bytes whose packed form lands in buf (cap
    // bytes): the plain length with the packed length in *word, or -1.
    int64_t (*read_raw)(void *handle, void *buf, size_t cap, size_t len, uint32_t *word,
                        int64_t offset);
    int64_t (*write_raw)(void *handle, const void *packed, size_t plain_len, size_t packed_len,
                         int64_t offset);
    int32_t (*fsync)(void *handle);
    int64_t (*seek)(void *handle, int64_t offset, int32_t whence);
    int32_t (*ftruncate)(void *handle, int64_t len);
    int32_t (*pack_id)(const void *handle);
    bool (*feature_182)(const void *handle);
    // Work done by the server (answers cut to size; counts as the client's
    // calls give them).
    int32_t (*hash_init)(void *handle, uint32_t algos, uint32_t block_size, uint8_t flag,
                         const char *state);
    int32_t (*hash_cal)(void *handle, int64_t offset, uint32_t len, char *out, int32_t size);
    int32_t (*hash_get)(void *handle, uint32_t index, char *out, int32_t size);
    int32_t (*hash_get2)(void *handle, char *out, int32_t size);
    int32_t (*bcount_init)(void *handle, int32_t unused, uint32_t read_size, uint8_t flag,
                           const char *state);
    int32_t (*bcount_cal)(void *handle, int64_t offset, uint32_t len, char *out, int32_t size);
    int32_t (*chain_read)(void *handle, const void *req, int32_t len, void *out, int32_t size);
    int32_t (*chain_write)(void *handle, const void *req, int32_t len, void *out, int32_t size);
    int32_t (*pwritex_init)(void *handle, uint32_t fill, uint32_t chunk);
    int64_t (*pwritex)(void *handle, uint32_t fill, uint32_t len, int64_t offset);
    int32_t (*get_caps)(void *handle, uint64_t *out);
};

// Installs the client (NULL removes it); called once at start-up.
void bd_yxd_set_client(const bd_yxd_client *client);

struct bd_driver;
bd_driver *bd_yxd_init();
