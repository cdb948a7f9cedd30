// Single-algorithm hashing for listings.
#include "libpal/hash/mfile_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace
{

const char *const algo_names[] = {"crc32c", "crc32c_s", "md5", "xxh3"};

void error_text(char *out, uint32_t size)
{
    str_sprintf_s(out, size, "E=%d", os_verr_get(errno));
}

// Digest of (data, len) as text; -1 for an unknown algorithm.
int32_t digest_text(int32_t algo, const void *data, size_t len, char *out, uint32_t size)
{
    uint8_t d[16];
    switch (algo) {
    case MFILE_HASH_CRC32C:
    case MFILE_HASH_CRC32C_S: {
        uint32_t crc = 0;
        const auto *p = static_cast<const uint8_t *>(data);
        // One call takes at most 4 GiB - 1.
        for (size_t done = 0; done < len;) {
            uint32_t n = len - done > 0x40000000u ? 0x40000000u : uint32_t(len - done);
            crc = algo == MFILE_HASH_CRC32C ? hash_crc32c(p + done, n, crc)
                                            : hash_crc32c_sw(p + done, n, crc);
            done += n;
        }
        str_sprintf_s(out, size, "%08x", crc);
        return 0;
    }
    case MFILE_HASH_MD5: {
        pl_md5_ctx ctx;
        pl_md5_init(&ctx);
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t done = 0; done < len;) {
            uint32_t n = len - done > 0x40000000u ? 0x40000000u : uint32_t(len - done);
            pl_md5_update(&ctx, p + done, n);
            done += n;
        }
        pl_md5_final(&ctx, d);
        break;
    }
    case MFILE_HASH_XXH3:
        pl_xxh3_128(data, len, d);
        break;
    default:
        return -1;
    }
    return str_hex_encode_buf(d, sizeof d, out, size) ? 0 : -1;
}

} // namespace

mfile_hash *mfile_hash_init(const char *algo, int32_t limit)
{
    int32_t id = -1;
    for (int32_t i = 0; algo && i < int32_t(sizeof algo_names / sizeof algo_names[0]); ++i)
        if (!strcmp(algo, algo_names[i])) id = i;
    if (id < 0) {
        log_error("invalid algo=[%s]", algo ? algo : "(null)");
        return nullptr;
    }
    auto *h = static_cast<mfile_hash *>(os_malloc0(sizeof(mfile_hash)));
    if (!h) return nullptr;
    if (mem_buf_init(&h->buf, 4096) != 0) {
        os_free(h);
        return nullptr;
    }
    h->algo = id;
    h->limit = uint64_t(int64_t(limit));
    return h;
}

void mfile_hash_exit(mfile_hash *h)
{
    if (!h) return;
    mem_buf_exit(&h->buf);
    os_free(h);
}

int32_t mfile_hash_buf(mfile_hash *h, char *out, uint32_t size)
{
    PL_CHK_ASSERT(h && out && size, -1);
    if (h->buf.len && !h->buf.data) return -1;
    return digest_text(h->algo, h->buf.data ? h->buf.data : reinterpret_cast<const uint8_t *>(""),
                       h->buf.len, out, size);
}

int32_t mfile_hash_file(mfile_hash *h, const char *path, uint64_t file_size, char *out,
                        uint32_t size)
{
    PL_CHK_ASSERT(h && path && out && size, -1);
    if (file_size > h->limit || file_size == 0) return 0;
    if (file_size > 0xFFFFF000u) return 0; // beyond what the buffer can hold
    os_file *f = os_file_open(path, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL | PL_OF_NAME_NO_FMT);
    if (!f) {
        error_text(out, size);
        return -1;
    }
    if (mem_buf_set_len(&h->buf, uint32_t(file_size)) != 0) {
        os_file_close(f);
        return 0;
    }
    // Reads until the size is reached or the file ends early.
    uint32_t got = 0;
    int32_t rc = 0;
    while (got < file_size) {
        rc = os_file_read(f, h->buf.data + got, uint32_t(file_size) - got);
        if (rc <= 0) break;
        got += uint32_t(rc);
    }
    int eno = errno;
    os_file_close(f);
    if (rc < 0) {
        errno = eno;
        error_text(out, size);
        return -1;
    }
    if (got == 0) return 0;
    h->buf.len = got;
    return mfile_hash_buf(h, out, size);
}

int32_t mfile_hash_fd(mfile_hash *h, int32_t fd, uint64_t file_size, char *out, uint32_t size)
{
    PL_CHK_ASSERT(h && fd >= 0 && out && size, -1);
    if (file_size > h->limit || file_size == 0) return 0;
    if (file_size > 0xFFFFF000u) return 0;
    if (mem_buf_set_len(&h->buf, uint32_t(file_size)) != 0) return 0;
    uint32_t got = 0;
    while (got < file_size) {
        ssize_t n = read(fd, h->buf.data + got, uint32_t(file_size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_text(out, size);
            return -1;
        }
        if (n == 0) break;
        got += uint32_t(n);
    }
    if (got == 0) return 0;
    h->buf.len = got;
    return mfile_hash_buf(h, out, size);
}

int32_t mfile_hash_xattr(mfile_hash *h, const char *path, const char *name, uint64_t value_size,
                         char *out, uint32_t size)
{
    PL_CHK_ASSERT(h && path && name && out && size, -1);
    if (value_size > h->limit) return 0;
    if (value_size == 0 || value_size > 0xFFFFF000u) return 0;
    int32_t rc = mem_buf_set_len(&h->buf, uint32_t(value_size));
    if (rc != 0) return rc;
    int64_t n = os_lgetxattr(path, name, h->buf.data, size_t(value_size));
    if (n < 0) {
        error_text(out, size);
        return -1;
    }
    if (n == 0) return 0;
    h->buf.len = uint32_t(n);
    return mfile_hash_buf(h, out, size);
}

int32_t mfile_hash_path(const char *path, int32_t algo, char *out, uint32_t size)
{
    if (!path || !out || !size) return -1;
    out[0] = '\0';
    if (algo != MFILE_HASH_CRC32C && algo != MFILE_HASH_MD5 && algo != MFILE_HASH_XXH3) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    constexpr size_t block = 2u << 20;
    std::vector<uint8_t> buf;
    pl_xxh3_state *xs = nullptr;
    try {
        buf.resize(block);
    } catch (...) {
        close(fd);
        return -1;
    }
    if (algo == MFILE_HASH_XXH3 && !(xs = pl_xxh3_128_new())) {
        close(fd);
        return -1;
    }
    uint32_t crc = 0;
    pl_md5_ctx md5;
    pl_md5_init(&md5);
    int32_t rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) break;
        if (algo == MFILE_HASH_CRC32C) crc = hash_crc32c(buf.data(), uint32_t(n), crc);
        if (algo == MFILE_HASH_MD5) pl_md5_update(&md5, buf.data(), uint32_t(n));
        if (algo == MFILE_HASH_XXH3) pl_xxh3_128_update(xs, buf.data(), size_t(n));
    }
    close(fd);
    if (rc == 0) {
        uint8_t d[16];
        if (algo == MFILE_HASH_CRC32C) {
            rc = str_sprintf_s(out, size, "%08x", crc) == 8 ? 0 : -1;
        } else {
            if (algo == MFILE_HASH_MD5)
                pl_md5_final(&md5, d);
            else
                pl_xxh3_128_final(xs, d);
            rc = str_hex_encode_buf(d, sizeof d, out, size) ? 0 : -1;
        }
    }
    pl_xxh3_128_free(xs);
    return rc;
}

int32_t mfile_hash_equal(const char *a, const char *b)
{
    if (!a || !b || !a[0] || !b[0] || !strncmp(a, "E=", 2) || !strncmp(b, "E=", 2)) return -1;
    return strcmp(a, b) == 0 ? 1 : 0;
}
