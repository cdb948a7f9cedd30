// Helpers of the buffered-stream tests: the layers started as the library
// start would, a recording test driver, and small file helpers.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libpal/os/vfile_peer.h"
#include "libpal/comm/verr.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/yxfile.h"

namespace yxfile_test
{

using vfile_test::q;
using vfile_test::read_file;
using vfile_test::run;
using vfile_test::temp_dir;
using vfile_test::write_file;

// The descriptor table and the standard streams, as the library start sets
// them up.
inline void start_layers()
{
    pl_file_init();
    yxfile_init();
}

// Back to a fresh start: after tests that moved descriptors 0, 1 or 2.
inline void restart_layers()
{
    yxfile_exit();
    pl_file_exit();
    start_layers();
}

class layers : public ::testing::Test
{
  protected:
    void SetUp() override { start_layers(); }
};

// A driver over an in-memory file that records what reaches it: each write
// call with its bytes and the address they came from. Writes may be capped
// (max_write), fail (fail_writes) or take nothing (zero_writes).
struct rec_file {
    std::string data;
    int64_t pos = 0;
    std::vector<std::string> writes;
    std::vector<const void *> write_ptrs;
    uint32_t max_write = 0xFFFFFFFF;
    bool fail_writes = false;
    bool zero_writes = false;
    bool no_seek = false;
    int reads = 0;
    int fail_reads_from = -1; // reads with this number (1-based) and later fail
    // What open saw.
    std::string opened;
    uint32_t open_flags = 0;
    int32_t code_page = 0;
};

inline rec_file *g_rec = nullptr;

inline void *rec_open(void *user, const char *path, uint32_t flags, int32_t cp)
{
    auto *r = static_cast<rec_file *>(user);
    r->opened = path;
    r->open_flags = flags;
    r->code_page = cp;
    return r;
}
inline int32_t rec_close(void *)
{
    return 0;
}
inline int64_t rec_size(void *h)
{
    return int64_t(static_cast<rec_file *>(h)->data.size());
}
inline int64_t rec_seek(void *h, int64_t off, int32_t whence)
{
    auto *r = static_cast<rec_file *>(h);
    if (r->no_seek) {
        errno = ESPIPE;
        return -1;
    }
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : int64_t(r->data.size());
    if (base + off < 0) {
        errno = EINVAL;
        return -1;
    }
    r->pos = base + off;
    return r->pos;
}
inline int32_t rec_read(void *h, void *buf, uint32_t len)
{
    auto *r = static_cast<rec_file *>(h);
    r->reads++;
    if (r->fail_reads_from > 0 && r->reads >= r->fail_reads_from) {
        errno = EIO;
        return -1;
    }
    if (r->pos >= int64_t(r->data.size())) return 0;
    uint32_t n = uint32_t(std::min<int64_t>(len, int64_t(r->data.size()) - r->pos));
    memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return int32_t(n);
}
inline int32_t rec_write(void *h, const void *buf, uint32_t len)
{
    auto *r = static_cast<rec_file *>(h);
    if (r->fail_writes) {
        errno = EIO;
        return -1;
    }
    if (r->zero_writes) return 0;
    uint32_t n = std::min(len, r->max_write);
    r->writes.emplace_back(static_cast<const char *>(buf), n);
    r->write_ptrs.push_back(buf);
    if (r->data.size() < size_t(r->pos) + n) r->data.resize(size_t(r->pos) + n);
    memcpy(r->data.data() + r->pos, buf, n);
    r->pos += n;
    return int32_t(n);
}

// A driver record whose user data is the given recording file.
inline yxfile_drv rec_drv(rec_file *r)
{
    return yxfile_drv{nullptr,  nullptr,  rec_open,  rec_close, rec_size,
                      rec_seek, rec_read, rec_write, nullptr,   r};
}

// A stream over a recording file, opened with an explicit driver.
inline yxfile *rec_stream(rec_file *r, yxfile_drv *drv, const char *mode)
{
    *drv = rec_drv(r);
    return yxfopen_drv("rec", mode, drv);
}

// The errno that a portable status code sets.
inline int eno_of(int32_t status)
{
    return os_verr_to_errno(status);
}

// Everything a stream yields through yxfgetc.
inline std::string drain(yxfile *f)
{
    std::string out;
    for (int32_t c; (c = yxfgetc(f)) >= 0;)
        out += char(c);
    return out;
}

} // namespace yxfile_test
