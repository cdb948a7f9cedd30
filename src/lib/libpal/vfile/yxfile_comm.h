// The stream object of the buffered file layer and its driver records: the
// local-file driver over os_file, a read-only text string, an anonymous
// libc temporary file, a growable memory buffer, the output of a shell
// command and a raw POSIX descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;
struct os_mutex;
struct mem_buf;
struct popen_t;

constexpr uint32_t VFILE_MAGIC = 0x5646494c;
// Buffer size of new streams until yxfile_set_rw_bsize changes it.
constexpr uint32_t YXFILE_BSIZE_DEFAULT = 0x40000;
// Bytes in front of a stream's buffer that yxungetc may use.
constexpr uint32_t YXFILE_UNGET_SIZE = 8;
// Code page of UTF-8 text.
constexpr int32_t YXFILE_CP_UTF8 = 65001;

// Stream flags.
enum : uint32_t {
    YXF_NORD = 0x2,  // may not be read
    YXF_NOWR = 0x4,  // may not be written
    YXF_APP = 0x8,   // append mode
    YXF_BIN = 0x10,  // binary; without it a text stream
    YXF_EOF = 0x100, // end of file seen
    YXF_ERR = 0x200, // an operation failed
    YXF_SVB = 0x400, // buffering set by yxsetvbuf
    YXF_VOL = 0x800, // opened by an N:path volume path
};

// Ids of the built-in drivers in yxfile_drv_table.
enum : int32_t {
    YXFILE_DRV_LOCAL = 0,
    YXFILE_DRV_STR = 1,
    YXFILE_DRV_STDIO = 2,
    YXFILE_DRV_MEMBUF = 3,
    YXFILE_DRV_CMD = 4,
    YXFILE_DRV_FD = 5,
};

// A driver record: ten words in this fixed order. Handles, volumes and the
// user data are the driver's own; 0 (NULL) means none. An empty slot is NULL:
// an empty read gives the end of input at once, an empty close releases
// nothing, and the stream calls through the others fail. Failures leave the
// cause in errno; the stream then marks itself YXF_ERR.
struct yxfile_drv {
    // Volume drivers only: a volume for the source, or NULL with e filled.
    void *(*mount)(const char *source, errp *e);
    void (*umount)(void *volume);
    // user: the record's user data, or the volume for a volume driver.
    void *(*open)(void *user, const char *path, uint32_t open_flags, int32_t code_page);
    // 0, or negative when the driver reports a failure (the handle is
    // released all the same).
    int32_t (*close)(void *h);
    // The current length in bytes, or negative.
    int64_t (*size)(void *h);
    // whence 0 start, 1 current, 2 end; the new position or negative.
    int64_t (*seek)(void *h, int64_t off, int32_t whence);
    // Bytes moved, 0 at the end of input, negative on failure. A short write
    // is called again for the rest; a write that takes nothing fails.
    int32_t (*read)(void *h, void *buf, uint32_t len);
    int32_t (*write)(void *h, const void *buf, uint32_t len);
    // 0, or negative.
    int32_t (*fsync)(void *h);
    void *user_data;
};
static_assert(sizeof(yxfile_drv) == 10 * sizeof(void *), "ten words");

// The stream. One allocation holds this header, the unget area and the
// inline buffer, in that order.
struct yxfile {
    uint32_t magic; // VFILE_MAGIC while alive, 0 once freed
    uint32_t flags;
    const yxfile_drv *driver;
    // Read window: next unread byte and end of the bytes read ahead.
    uint8_t *rpos;
    uint8_t *rend;
    // Write window: end of the room, next free byte, first byte not written.
    uint8_t *wend;
    uint8_t *wpos;
    uint8_t *wbase;
    uint8_t *buf;      // YXFILE_UNGET_SIZE usable bytes lie in front of it
    uint32_t buf_size; // 0: unbuffered
    os_mutex *lock;    // NULL: locking is a no-op
    int32_t lbf;       // -1, or the byte after which output is flushed
    int32_t owns_handle;
    int32_t code_page;
    void *crypt_ctx;
    void *handle;
    void *volume;
    // Membership of the write list and the flushers holding the stream;
    // both guarded by the list's lock.
    int32_t wr_member;
    int32_t wr_pins;
};

// The unget area and inline buffer that follow a stream header.
inline uint8_t *yxfile_inline_buf(yxfile *f)
{
    return reinterpret_cast<uint8_t *>(f + 1) + YXFILE_UNGET_SIZE;
}

// ---- driver records ----

// The local-file driver over os_file; the handle is the os_file.
const yxfile_drv *yxfile_local_drv();
// The driver of path opens: the local-file driver unless replaced.
const yxfile_drv *yxfile_default_drv();
// NULL restores the local-file driver. Later path opens only.
void yxfile_set_default_drv(const yxfile_drv *drv);
bool yxfile_default_is_local();

extern const yxfile_drv yxfile_str_drv;
extern const yxfile_drv yxfile_stdio_drv;
extern const yxfile_drv yxfile_membuf_drv;
extern const yxfile_drv yxfile_cmd_drv;
// Raw descriptors; the handle is the descriptor plus one.
extern const yxfile_drv yxfile_fd_drv;

// Registers the built-in drivers by id (id 0: the default driver then).
void yxfile_drv_table_init();
// The record of ids 0 to 5, NULL for any other id or before registration.
const yxfile_drv *yxfile_get_drv(int32_t id);

// Handle records of the drivers that keep one.
struct yxfile_str_rec {
    const char *text; // the caller's, not copied
    uint32_t pos;
    uint32_t len;
};
struct yxfile_membuf_rec {
    mem_buf *mb;
    int64_t pos;
};
struct yxfile_cmd_rec {
    popen_t *p;
    char *text; // the command's whole standard output, NULL when none
    uint32_t pos;
    uint32_t len;
};
