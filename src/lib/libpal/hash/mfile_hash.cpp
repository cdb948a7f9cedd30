// Single-algorithm hashing for listings.
#include "libpal/hash/mfile_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/log/log2.h"

namespace
{

const char *const algo_names[] = {"crc32c", "crc32c_s", "md5", "xxh3"};

// Files are read in pieces of this size, never whole.
constexpr uint32_t PIECE = 2u << 20;
// Longest extended-attribute value (XATTR_SIZE_MAX).
constexpr uint64_t XATTR_VALUE_MAX = 65536;

void error_text(char *out, uint32_t size, int eno)
{
    str_sprintf_s(out, size, "E=%d", os_verr_get(eno));
}

// A digest fed piece by piece.
class stream_digest
{
  public:
    explicit stream_digest(int32_t algo) : algo_(algo)
    {
        pl_md5_init(&md5_);
        if (algo_ == MFILE_HASH_XXH3) xxh_ = pl_xxh3_128_new();
    }
    ~stream_digest() { pl_xxh3_128_free(xxh_); }
    stream_digest(const stream_digest &) = delete;
    stream_digest &operator=(const stream_digest &) = delete;

    bool ok() const
    {
        return algo_ >= MFILE_HASH_CRC32C && algo_ <= MFILE_HASH_XXH3 &&
               (algo_ != MFILE_HASH_XXH3 || xxh_);
    }

    void update(const uint8_t *p, size_t len)
    {
        if (algo_ == MFILE_HASH_XXH3) {
            pl_xxh3_128_update(xxh_, p, len);
            return;
        }
        // The CRC and MD5 calls take at most 4 GiB - 1 at a time.
        for (size_t done = 0; done < len;) {
            const uint32_t n = uint32_t(std::min<size_t>(len - done, 0x40000000u));
            if (algo_ == MFILE_HASH_CRC32C)
                crc_ = hash_crc32c(p + done, n, crc_);
            else if (algo_ == MFILE_HASH_CRC32C_S)
                crc_ = hash_crc32c_sw(p + done, n, crc_);
            else
                pl_md5_update(&md5_, p + done, n);
            done += n;
        }
    }

    // The digest text into (out, size); 0, or -1 when it does not fit.
    int32_t text(char *out, uint32_t size)
    {
        uint8_t d[16];
        switch (algo_) {
        case MFILE_HASH_CRC32C:
        case MFILE_HASH_CRC32C_S:
            return str_sprintf_s(out, size, "%08x", crc_) == 8 ? 0 : -1;
        case MFILE_HASH_MD5:
            pl_md5_final(&md5_, d);
            break;
        default:
            pl_xxh3_128_final(xxh_, d);
            break;
        }
        return str_hex_encode_buf(d, sizeof d, out, size) ? 0 : -1;
    }

  private:
    int32_t algo_;
    uint32_t crc_ = 0;
    pl_md5_ctx md5_;
    pl_xxh3_state *xxh_ = nullptr;
};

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
    stream_digest d(h->algo);
    if (!d.ok()) return -1;
    d.update(h->buf.data, h->buf.len);
    return d.text(out, size);
}

int32_t mfile_hash_file(mfile_hash *h, const char *path, uint64_t file_size, char *out,
                        uint32_t size)
{
    PL_CHK_ASSERT(h && path && out && size, -1);
    if (file_size > h->limit || file_size == 0) return 0;
    os_file_ptr f(
        os_file_open(path, PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL | PL_OF_NAME_NO_FMT));
    if (!f) {
        error_text(out, size, errno);
        return -1;
    }
    // The first file_size bytes, or up to the end of a file that shrank,
    // streamed through one piece-sized buffer.
    const uint32_t piece = uint32_t(std::min<uint64_t>(file_size, PIECE));
    stream_digest d(h->algo);
    if (!d.ok() || mem_buf_set_len(&h->buf, piece) != 0) return 0;
    uint64_t got = 0;
    int32_t rc = 0;
    while (got < file_size) {
        const uint32_t want = uint32_t(std::min<uint64_t>(file_size - got, piece));
        rc = os_file_read(f.get(), h->buf.data, want);
        if (rc <= 0) break;
        d.update(h->buf.data, uint32_t(rc));
        got += uint32_t(rc);
    }
    const int eno = errno;
    f.reset();
    h->buf.len = 0;
    if (rc < 0) {
        error_text(out, size, eno);
        return -1;
    }
    if (got == 0) return 0;
    return d.text(out, size);
}

int32_t mfile_hash_fd(mfile_hash *h, int32_t fd, uint64_t file_size, char *out, uint32_t size)
{
    PL_CHK_ASSERT(h && fd >= 0 && out && size, -1);
    if (file_size > h->limit || file_size == 0) return 0;
    const uint32_t piece = uint32_t(std::min<uint64_t>(file_size, PIECE));
    stream_digest d(h->algo);
    if (!d.ok() || mem_buf_set_len(&h->buf, piece) != 0) return 0;
    uint64_t got = 0;
    while (got < file_size) {
        const uint32_t want = uint32_t(std::min<uint64_t>(file_size - got, piece));
        ssize_t n = read(fd, h->buf.data, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            h->buf.len = 0;
            error_text(out, size, errno);
            return -1;
        }
        if (n == 0) break;
        d.update(h->buf.data, size_t(n));
        got += uint64_t(n);
    }
    h->buf.len = 0;
    if (got == 0) return 0;
    return d.text(out, size);
}

int32_t mfile_hash_xattr(mfile_hash *h, const char *path, const char *name, uint64_t value_size,
                         char *out, uint32_t size)
{
    PL_CHK_ASSERT(h && path && name && out && size, -1);
    if (value_size > h->limit) return 0;
    if (value_size == 0) return 0;
    // No value is longer than the system's limit; a longer size read from
    // a listing is cut to it (a value that grew past it fails the read).
    value_size = std::min<uint64_t>(value_size, XATTR_VALUE_MAX);
    int32_t rc = mem_buf_set_len(&h->buf, uint32_t(value_size));
    if (rc != 0) return rc;
    int64_t n = os_lgetxattr(path, name, h->buf.data, size_t(value_size));
    if (n < 0) {
        error_text(out, size, errno);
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
    stream_digest d(algo);
    auto *buf = static_cast<uint8_t *>(os_malloc(PIECE));
    int fd = buf && d.ok() ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    int32_t rc = fd < 0 ? -1 : 0;
    while (rc == 0) {
        ssize_t n = read(fd, buf, PIECE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -1;
        if (n <= 0) break;
        d.update(buf, size_t(n));
    }
    if (fd >= 0) close(fd);
    os_free(buf);
    if (rc == 0) rc = d.text(out, size);
    return rc;
}

int32_t mfile_hash_equal(const char *a, const char *b)
{
    if (!a || !b || !a[0] || !b[0] || !strncmp(a, "E=", 2) || !strncmp(b, "E=", 2)) return -1;
    return strcmp(a, b) == 0 ? 1 : 0;
}
