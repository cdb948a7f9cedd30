// File hashing engine.
//
// Blocks move through a window of a few block buffers (block_window). In
// sequential mode the window is a ring: the caller's thread fills the next
// block, and each hashing lane ("hash_cal", a thread with a share of the
// selected algorithms) digests the blocks in file order, so every
// whole-file digest sees the bytes in order while the expensive algorithms
// run side by side. In pool mode each filled block becomes a pool task
// that hands its block back when done.
//
// Every call first waits until no block of this context is being hashed,
// so a range that timed out never leaves work running into the next call or
// into close. A range that fails after part of it was hashed leaves the
// digests covering an unknown part of the file; later ranges are then
// refused until a state is loaded again.
#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_add.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_misc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/block_range.h"
#include "libpal/tframe/block_window.h"
#include "libpal/tframe/thread_pool.h"

namespace
{

struct alg_row {
    uint32_t bit;
    const char *name;
    uint32_t dlen;
    uint32_t cost; // relative time per byte, for sharing the lanes
};

// Table order: the whole-file algorithms, then the per-block forms.
constexpr alg_row ALGS[] = {
    {FILE_HASH_CRC32C, "crc32c", 4, 5},     {FILE_HASH_MD5, "md5", 16, 30},
    {FILE_HASH_SHA1, "sha1", 20, 14},       {FILE_HASH_SHA256, "sha256", 32, 15},
    {FILE_HASH_SHA512, "sha512", 64, 30},   {FILE_HASH_SM3, "sm3", 32, 140},
    {FILE_HASH_XXH3, "xxh3", 16, 4},        {FILE_HASH_PMD5, "pmd5", 16, 30},
    {FILE_HASH_PSHA1, "psha1", 20, 14},     {FILE_HASH_PSHA256, "psha256", 32, 15},
    {FILE_HASH_PSHA512, "psha512", 64, 30}, {FILE_HASH_PSM3, "psm3", 32, 140},
    {FILE_HASH_PXXH3, "pxxh3", 16, 4},
};
constexpr int N_ALGS = 13;
constexpr int FIRST_BLOCK_ALG = 7; // ALGS[7..12] are the per-block forms
constexpr int N_BLOCK_ALGS = 6;
constexpr uint32_t EXPENSIVE = 10; // worth a lane of its own

// Window sizes: a sequential ring of up to 8 blocks (16 MiB in 2 MiB
// blocks), a pool window of one block per worker within 128 MiB (while all
// are busy the caller hashes too).
constexpr uint64_t SEQ_WINDOW_BYTES = 16u << 20;
constexpr uint32_t SEQ_WINDOW_MAX = 8;
constexpr uint64_t POOL_WINDOW_BYTES = 128u << 20;

struct whole_state {
    uint32_t crc = 0;
    pl_md5_ctx md5{};
    pl_sha1_ctx sha1{};
    pl_sha256_ctx sha256{};
    pl_sha512_ctx sha512{};
    pl_sm3_ctx sm3{};
    pl_xxh3_state *xxh3 = nullptr;
};

struct lane {
    file_hash *h = nullptr;
    uint32_t index = 0;
    uint32_t algs = 0; // the bits this lane digests
    uint64_t cost = 0;
    os_thread *thread = nullptr;
};

} // namespace

struct file_hash {
    uint32_t flags = 0;
    void *file = nullptr;
    file_hash_read_proc read = nullptr;
    file_hash_error_proc vperror = nullptr;
    bool default_read = false;
    errp *e = nullptr;
    uint32_t block_size = 0;
    uint32_t block_count = 0;
    uint64_t max_len = 0; // largest range: block size x block count
    bool parallel = false;
    int32_t timeout = 0;
    mem_add_ctx *acc[N_BLOCK_ALGS] = {};
    whole_state w;
    str_buf *text = nullptr;
    os_thread_attr attr{};
    bool has_attr = false;
    file_hash_reader *reader = nullptr;
    bool env_ready = false;
    bool broken = false;

    // Blocks between the reader and the lanes or the pool tasks.
    std::unique_ptr<block_window> win;
    lane lanes[block_window::MAX_LANES];
    uint32_t nlanes = 0;
    thread_pool *lent = nullptr; // the caller's pool, used instead of a new one
    thread_pool *pool = nullptr; // the pool in use (parallel mode)
    // A block hashed on the caller's thread: when no window could be made,
    // or in pool mode while every pool block is busy.
    uint8_t *single = nullptr;
};

namespace
{

// ---- digests ---------------------------------------------------------------

bool whole_init(whole_state *w, uint32_t flags)
{
    w->crc = 0;
    pl_md5_init(&w->md5);
    pl_sha1_init(&w->sha1);
    pl_sha256_init(&w->sha256);
    pl_sha512_init(&w->sha512);
    pl_sm3_init(&w->sm3);
    if ((flags & FILE_HASH_XXH3) && !w->xxh3) w->xxh3 = pl_xxh3_128_new();
    return !(flags & FILE_HASH_XXH3) || w->xxh3;
}

void whole_free(whole_state *w)
{
    pl_xxh3_128_free(w->xxh3);
    w->xxh3 = nullptr;
}

// Digest of one block with a per-block form (ALGS index i).
void block_digest(int i, const uint8_t *d, uint32_t n, uint8_t *out)
{
    switch (ALGS[i].bit) {
    case FILE_HASH_PMD5:
        pl_md5(d, n, out);
        break;
    case FILE_HASH_PSHA1:
        pl_sha1(d, n, out);
        break;
    case FILE_HASH_PSHA256:
        pl_sha256(d, n, out);
        break;
    case FILE_HASH_PSHA512:
        pl_sha512(d, n, out);
        break;
    case FILE_HASH_PSM3:
        pl_sm3(d, n, out);
        break;
    case FILE_HASH_PXXH3:
        pl_xxh3_128(d, n, out);
        break;
    default:
        break;
    }
}

void hash_block(file_hash *h, uint32_t algs, const uint8_t *d, uint32_t n, uint32_t idx)
{
    whole_state &w = h->w;
    if (algs & FILE_HASH_CRC32C) w.crc = hash_crc32c(d, n, w.crc);
    if (algs & FILE_HASH_MD5) pl_md5_update(&w.md5, d, n);
    if (algs & FILE_HASH_SHA1) pl_sha1_update(&w.sha1, d, n);
    if (algs & FILE_HASH_SHA256) pl_sha256_update(&w.sha256, d, n);
    if (algs & FILE_HASH_SHA512) pl_sha512_update(&w.sha512, d, n);
    if (algs & FILE_HASH_SM3) pl_sm3_update(&w.sm3, d, n);
    if (algs & FILE_HASH_XXH3) pl_xxh3_128_update(w.xxh3, d, n);
    for (int i = FIRST_BLOCK_ALG; i < N_ALGS; ++i) {
        if (!(algs & ALGS[i].bit)) continue;
        uint8_t dg[64];
        block_digest(i, d, n, dg);
        mem_add_buf(h->acc[i - FIRST_BLOCK_ALG], dg, int32_t(idx));
    }
}

// ---- state texts -------------------------------------------------------------

// The rest of the first line of text that begins with name and a blank.
bool find_line(std::string_view text, std::string_view name, std::string *rest)
{
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ' ') {
            rest->assign(line.substr(name.size() + 1));
            return true;
        }
        if (end >= text.size()) return false;
        pos = end + 1;
    }
}

bool parse_crc(const std::string &s, uint32_t *out)
{
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
}

// Loads the lines of every selected algorithm: whole-file states into w,
// the per-block sums (checked) into sums. All of it or -1 with the record
// filled; w is then partly written and must be thrown away.
int32_t load_state(uint32_t flags, const char *text, whole_state *w, std::string sums[N_BLOCK_ALGS],
                   errp *e)
{
    const std::string_view t(text);
    for (int i = 0; i < N_ALGS; ++i) {
        const alg_row &a = ALGS[i];
        if (!(flags & a.bit)) continue;
        std::string rest;
        if (!find_line(t, a.name, &rest)) {
            ERRP_SET(e, VERR_INVALID_PARAMETER, "saved state has no line for %s", a.name);
            return -1;
        }
        int32_t rc = 0;
        switch (a.bit) {
        case FILE_HASH_CRC32C:
            rc = parse_crc(rest, &w->crc) ? 0 : -1;
            break;
        case FILE_HASH_MD5:
            rc = pl_md5_set_ctx(&w->md5, rest.c_str());
            break;
        case FILE_HASH_SHA1:
            rc = pl_sha1_set_ctx(&w->sha1, rest.c_str());
            break;
        case FILE_HASH_SHA256:
            rc = pl_sha256_set_ctx(&w->sha256, rest.c_str());
            break;
        case FILE_HASH_SHA512:
            rc = pl_sha512_set_ctx(&w->sha512, rest.c_str());
            break;
        case FILE_HASH_SM3:
            rc = pl_sm3_set_ctx(&w->sm3, rest.c_str());
            break;
        case FILE_HASH_XXH3:
            rc = pl_xxh3_128_set_ctx(w->xxh3, rest.c_str());
            break;
        default: {
            mem_add_ctx *probe =
                rest.empty() ? nullptr : mem_add_malloc(int32_t(a.dlen), 0, rest.c_str());
            rc = probe ? 0 : -1;
            mem_add_free(probe);
            if (rc == 0) sums[i - FIRST_BLOCK_ALG] = rest;
        }
        }
        if (rc != 0) {
            if (a.bit == FILE_HASH_MD5) log_error("pl_md5_set_ctx [%s] failed\n", rest.c_str());
            ERRP_SET(e, VERR_INVALID_PARAMETER, "saved state of %s does not load", a.name);
            return -1;
        }
    }
    return 0;
}

// ---- the window --------------------------------------------------------------

void drain(file_hash *h)
{
    if (h->win) h->win->wait_idle(0);
}

void *lane_main(void *arg)
{
    auto *l = static_cast<lane *>(arg);
    block_window &win = *l->h->win;
    while (bw_block *b = win.next(l->index)) {
        hash_block(l->h, l->algs, b->data, b->len, b->idx);
        win.done(l->index);
    }
    return nullptr;
}

void pool_task(void *arg)
{
    auto *b = static_cast<bw_block *>(arg);
    auto *h = static_cast<file_hash *>(b->owner);
    hash_block(h, h->flags, b->data, b->len, b->idx);
    h->win->release(b);
}

// Shares the selected algorithms among up to MAX_LANES lanes, the most
// expensive first, each to the lane with the least work so far.
void plan_lanes(file_hash *h)
{
    uint32_t expensive = 0;
    for (const alg_row &a : ALGS)
        if ((h->flags & a.bit) && a.cost >= EXPENSIVE) expensive++;
    const uint32_t cpus = uint32_t(std::max(1, os_cpu_count()));
    h->nlanes = std::max<uint32_t>(1, std::min({expensive, cpus, block_window::MAX_LANES}));
    int order[N_ALGS];
    for (int i = 0; i < N_ALGS; ++i)
        order[i] = i;
    std::stable_sort(order, order + N_ALGS,
                     [](int a, int b) { return ALGS[a].cost > ALGS[b].cost; });
    for (int i : order) {
        if (!(h->flags & ALGS[i].bit)) continue;
        lane *best = &h->lanes[0];
        for (uint32_t k = 1; k < h->nlanes; ++k)
            if (h->lanes[k].cost < best->cost) best = &h->lanes[k];
        best->algs |= ALGS[i].bit;
        best->cost += ALGS[i].cost;
    }
}

void stop_lanes(file_hash *h)
{
    if (h->win) h->win->stop();
    for (uint32_t i = 0; i < h->nlanes; ++i) {
        if (h->lanes[i].thread) os_thread_wait_kill_exit(h->lanes[i].thread, 1000, nullptr);
        h->lanes[i].thread = nullptr;
    }
}

// Makes the accumulators' listings as long as a range's blocks.
int32_t resize_listings(file_hash *h)
{
    for (int i = 0; i < N_BLOCK_ALGS; ++i) {
        if (!h->acc[i]) continue;
        const int32_t dlen = h->acc[i]->dlen;
        std::string sums(size_t(dlen) * 9 + 1, '\0');
        if (mem_add_get_sum_str(h->acc[i], sums.data(), uint32_t(sums.size())) < 0) return -1;
        mem_add_ctx *n = mem_add_malloc(dlen, int32_t(h->block_count), sums.c_str());
        if (!n) return -1;
        mem_add_free(h->acc[i]);
        h->acc[i] = n;
    }
    return 0;
}

// Prepares the listings, the window and the hashing threads or pool once
// the largest range is known.
// A new window, or NULL without memory.
std::unique_ptr<block_window> new_window(file_hash *h, block_window::mode_t mode, uint64_t n,
                                         uint32_t lanes)
{
    std::unique_ptr<block_window> w(new (std::nothrow) block_window);
    if (w && !w->init(mode, uint32_t(n), h->block_size, lanes, h)) w.reset();
    if (!w)
        log_error("mbuf_init(len=%d) failed\n",
                  int32_t(std::min<uint64_t>(n * h->block_size, INT32_MAX)));
    return w;
}

int32_t init_env(file_hash *h)
{
    if (resize_listings(h) < 0) {
        ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    const uint64_t bs = h->block_size;
    if (h->parallel) {
        thread_pool *pool = h->lent;
        if (!pool) {
            thread_pool_param tp{0, "phash_thread_pool", h->has_attr ? &h->attr : nullptr};
            pool = thread_pool_init(&tp);
            if (!pool) {
                log_error("thread_pool_init failed\n");
                ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                return -1;
            }
        }
        const uint64_t workers = uint64_t(std::max(1, thread_pool_count(pool)));
        uint64_t n = std::min(workers, std::max<uint64_t>(2, POOL_WINDOW_BYTES / bs));
        n = std::max<uint64_t>(1, std::min<uint64_t>(n, h->block_count));
        h->win = new_window(h, block_window::POOL, n, 0);
        if (!h->win) {
            if (pool != h->lent) thread_ctx_exit(pool);
            ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        h->pool = pool;
        h->env_ready = true;
        return 0;
    }
    uint64_t n = std::min<uint64_t>(SEQ_WINDOW_MAX, std::max<uint64_t>(2, SEQ_WINDOW_BYTES / bs));
    n = std::max<uint64_t>(1, std::min<uint64_t>(n, h->block_count));
    plan_lanes(h);
    // Only cheap algorithms (CRC-32C, XXH3): they run at the speed of
    // memory, and handing every block to another core would cost more than
    // hashing it where it was just read.
    bool ok = h->lanes[0].cost >= EXPENSIVE || h->nlanes > 1;
    if (ok) {
        h->win = new_window(h, block_window::RING, n, h->nlanes);
        ok = h->win != nullptr;
    } else {
        h->nlanes = 0;
    }
    for (uint32_t i = 0; i < h->nlanes && ok; ++i) {
        h->lanes[i].h = h;
        h->lanes[i].index = i;
        h->lanes[i].thread = os_thread_init2("hash_cal", lane_main, &h->lanes[i], 0,
                                             h->has_attr ? &h->attr : nullptr);
        ok = h->lanes[i].thread != nullptr;
    }
    if (!ok) {
        if (h->win) log_error("hash_cal thread failed to start\n");
        stop_lanes(h);
        h->win.reset();
        h->nlanes = 0;
        // Hashing on the caller's thread.
        h->single = static_cast<uint8_t *>(os_malloc(h->block_size));
        if (!h->single) {
            ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
    }
    h->env_ready = true;
    return 0;
}

void record_read_error(file_hash *h, int eno)
{
    if (h->default_read) {
        const int32_t code = os_verr_get(eno);
        ERRP_SET(h->e, code ? code : VERR_GENERAL_FAILURE, "%s", os_strerror(eno));
        return;
    }
    PL_ASSERT(h->vperror != NULL);
    h->vperror(h->file, h->e);
}

int32_t default_read(void *file, void *buf, uint32_t len, uint64_t off)
{
    return os_file_pread(static_cast<os_file *>(file), buf, len, int64_t(off));
}

// Reads and hashes one range; see file_hash_cal_thread_pool.
int32_t run_range(file_hash *h, uint64_t offset, uint32_t length)
{
    // Per-block digests do not depend on order: while every pool block is
    // busy the caller's thread hashes the next block itself.
    block_range_job job{.win = h->win.get(),
                        .pool = h->pool,
                        .task = pool_task,
                        .caller_helps = h->pool != nullptr,
                        .single = &h->single,
                        .block_size = h->block_size,
                        .deadline = block_window_deadline(h->timeout),
                        .e = h->e};
    int32_t rc = block_range_run(
        job, offset, length,
        [h](void *buf, uint32_t len, uint64_t off) {
            return file_hash_reader_read(h->reader, buf, len, off);
        },
        [h](int eno) { record_read_error(h, eno); },
        [h](const uint8_t *data, uint32_t len, uint32_t idx) {
            hash_block(h, h->flags, data, len, idx);
        });
    if (rc == VERR_TIMEOUT) {
        log_error("offset=%llu len=%u: timeout\n", (unsigned long long)offset, length);
        ERRP_SET(h->e, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        rc = -1;
    }
    if (rc != 0 && job.handed) h->broken = true;
    return rc;
}

// The state text of every selected algorithm into h->text; -1 without memory.
int32_t build_state_text(file_hash *h)
{
    str_buf *t = h->text;
    str_buf_clear(t);
    char buf[PL_XXH3_CTX_TEXT_MAX + 8];
    for (int i = 0; i < N_ALGS; ++i) {
        const alg_row &a = ALGS[i];
        if (!(h->flags & a.bit)) continue;
        int32_t rc = 0;
        switch (a.bit) {
        case FILE_HASH_CRC32C:
            str_sprintf_s(buf, sizeof buf, "%08x", h->w.crc);
            break;
        case FILE_HASH_MD5:
            rc = pl_md5_get_ctx(&h->w.md5, buf, sizeof buf);
            break;
        case FILE_HASH_SHA1:
            rc = pl_sha1_get_ctx(&h->w.sha1, buf, sizeof buf);
            break;
        case FILE_HASH_SHA256:
            rc = pl_sha256_get_ctx(&h->w.sha256, buf, sizeof buf);
            break;
        case FILE_HASH_SHA512:
            rc = pl_sha512_get_ctx(&h->w.sha512, buf, sizeof buf);
            break;
        case FILE_HASH_SM3:
            rc = pl_sm3_get_ctx(&h->w.sm3, buf, sizeof buf);
            break;
        case FILE_HASH_XXH3:
            rc = pl_xxh3_128_get_ctx(h->w.xxh3, buf, sizeof buf);
            break;
        default:
            rc = mem_add_get_sum_str(h->acc[i - FIRST_BLOCK_ALG], buf, sizeof buf);
            break;
        }
        if (rc != 0 || str_buf_printf(t, "%s %s\n", a.name, buf) < 0) return -1;
    }
    if (t->len) str_buf_del_last_chr(t);
    return 0;
}

// Copies the text into (out, size); -1 (out emptied, record filled) when it
// does not fit.
int32_t copy_out(file_hash *h, const str_buf *t, char *out, uint32_t size, const char *what)
{
    if (uint64_t(t->len) + 1 > size) {
        if (size) out[0] = '\0';
        ERRP_SET(h->e, VERR_INVALID_PARAMETER, "%s of %zu bytes does not fit in %u", what, t->len,
                 size);
        return -1;
    }
    memcpy(out, t->data, t->len + 1);
    return 0;
}

} // namespace

// ---- read-ahead reader --------------------------------------------------------

file_hash_reader *file_hash_reader_new(const file_hash_param *p)
{
    PL_CHK_ASSERT(p != NULL, nullptr);
    auto *r = static_cast<file_hash_reader *>(os_malloc0(sizeof(file_hash_reader)));
    if (!r) return nullptr;
    r->size = p->read_ahead ? p->read_ahead : FILE_HASH_DEFAULT_READ_AHEAD;
    r->buf = static_cast<uint8_t *>(os_malloc(r->size));
    if (!r->buf) {
        os_free(r);
        return nullptr;
    }
    r->limit = p->file_size > 0 ? uint64_t(p->file_size) : 0;
    r->file = p->file;
    r->read = p->read ? p->read : default_read;
    return r;
}

int32_t file_hash_reader_read(file_hash_reader *r, void *buf, uint32_t len, uint64_t off)
{
    PL_CHK_ASSERT(r != NULL && buf != NULL, -1);
    len = std::min<uint32_t>(len, 0x7FFFF000u); // the result is an int32
    auto *out = static_cast<uint8_t *>(buf);
    if (len >= r->size) {
        r->held = 0;
        if (r->limit) {
            if (off >= r->limit) return 0;
            len = uint32_t(std::min<uint64_t>(len, r->limit - off));
        }
        return r->read(r->file, out, len, off);
    }
    uint32_t served = 0;
    if (r->held && off == r->buf_off + r->pos) {
        const uint32_t n = std::min(r->held - r->pos, len);
        memcpy(out, r->buf + r->pos, n);
        r->pos += n;
        served = n;
        if (served == len) return int32_t(served);
        off += n;
    }
    r->held = 0;
    r->pos = 0;
    uint32_t want = r->size;
    if (r->limit) {
        if (off >= r->limit) return int32_t(served);
        want = uint32_t(std::min<uint64_t>(want, r->limit - off));
    }
    const int32_t n = r->read(r->file, r->buf, want, off);
    if (n <= 0) return served ? int32_t(served) : n;
    r->buf_off = off;
    r->held = uint32_t(std::min<uint32_t>(uint32_t(n), want));
    const uint32_t m = std::min(r->held, len - served);
    memcpy(out + served, r->buf, m);
    r->pos = m;
    return int32_t(served + m);
}

void file_hash_reader_reset(file_hash_reader *r)
{
    if (r) r->held = r->pos = 0;
}

void file_hash_reader_free(file_hash_reader *r)
{
    if (!r) return;
    os_free(r->buf);
    os_free(r);
}

// ---- the engine ------------------------------------------------------------------

file_hash *file_hash_open(const file_hash_param *param, errp *e)
{
    PL_ASSERT(param != NULL);
    PL_ASSERT(e != NULL);
    const file_hash_param &p = *param;
    if (p.flags & ~FILE_HASH_ALL) {
        log_error("flag=0x%x\n", p.flags);
        ERRP_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return nullptr;
    }
    const bool per_block = p.flags & FILE_HASH_BLOCK;
    const char *bad = nullptr;
    if (!p.flags)
        bad = "no algorithm selected";
    else if (p.file_size < 0)
        bad = "negative file size";
    else if (p.block_size == 0 || p.block_size > FILE_HASH_MAX_BLOCK)
        bad = "block size out of range";
    else if (p.read_ahead > FILE_HASH_MAX_BLOCK)
        bad = "read-ahead size out of range";
    else if (uint64_t(p.block_size) * p.block_count > UINT32_MAX)
        bad = "block size x block count above 4 GiB";
    else if (per_block && p.block_count > FILE_HASH_MAX_RECORDS)
        bad = "block count above the listing limit";
    else if (p.read && !p.vperror)
        bad = "read procedure without error procedure";
    if (bad) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s (flags=0x%x bs=%u count=%u)", bad, p.flags,
                 p.block_size, p.block_count);
        return nullptr;
    }

    void *mem = os_malloc(sizeof(file_hash));
    if (!mem) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    auto *h = new (mem) file_hash;
    std::unique_ptr<file_hash, pl_closer<file_hash_close>> owner(h);
    h->flags = p.flags;
    h->file = p.file;
    h->default_read = !p.read;
    h->read = p.read ? p.read : default_read;
    h->vperror = p.vperror;
    h->e = e;
    h->block_size = p.block_size;
    h->block_count = p.block_count;
    h->max_len = uint64_t(p.block_size) * p.block_count;
    h->parallel = p.parallel && !(p.flags & FILE_HASH_WHOLE);
    h->timeout = p.timeout ? p.timeout : FILE_HASH_DEFAULT_TIMEOUT;
    if (p.attr) {
        h->attr = *p.attr;
        h->has_attr = true;
    }
    h->lent = p.pool;

    std::string sums[N_BLOCK_ALGS];
    bool ok = (h->text = str_buf_new()) && whole_init(&h->w, h->flags);
    if (ok && p.saved && *p.saved && load_state(h->flags, p.saved, &h->w, sums, e) < 0)
        return nullptr;
    for (int i = FIRST_BLOCK_ALG; ok && i < N_ALGS; ++i) {
        if (!(h->flags & ALGS[i].bit)) continue;
        const std::string &s = sums[i - FIRST_BLOCK_ALG];
        h->acc[i - FIRST_BLOCK_ALG] =
            mem_add_malloc(int32_t(ALGS[i].dlen), 0, s.empty() ? nullptr : s.c_str());
        ok = h->acc[i - FIRST_BLOCK_ALG] != nullptr;
    }
    if (ok) ok = (h->reader = file_hash_reader_new(&p)) != nullptr;
    if (!ok) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (h->max_len && init_env(h) < 0) return nullptr;
    return owner.release();
}

int32_t file_hash_cal_thread_pool(file_hash *h, uint64_t offset, uint32_t length)
{
    PL_CHK_ASSERT(h != NULL, -1);
    drain(h);
    if (h->broken) {
        ERRP_SET(h->e, VERR_INVALID_STATE,
                 "an earlier range failed part way; load a saved state to go on");
        return -1;
    }
    if (offset > uint64_t(INT64_MAX) - length) {
        ERRP_SET(h->e, VERR_INVALID_PARAMETER, "offset=%llu len=%u out of range",
                 (unsigned long long)offset, length);
        return -1;
    }
    if (!h->env_ready) {
        if (length == 0) return 0;
        const uint64_t count = (uint64_t(length) + h->block_size - 1) / h->block_size;
        if ((h->flags & FILE_HASH_BLOCK) && count > FILE_HASH_MAX_RECORDS) {
            ERRP_SET(h->e, VERR_INVALID_PARAMETER, "len=%u needs %llu blocks, above %u", length,
                     (unsigned long long)count, FILE_HASH_MAX_RECORDS);
            return -1;
        }
        h->block_count = uint32_t(count);
        h->max_len = count * h->block_size;
        if (init_env(h) < 0) {
            h->block_count = 0;
            h->max_len = 0;
            return -1;
        }
    }
    if (length > h->max_len) {
        log_error("len=%u > max_len=%u\n", length, uint32_t(h->max_len));
        ERRP_SET(h->e, VERR_INVALID_PARAMETER, "len=%u > max_len=%llu", length,
                 (unsigned long long)h->max_len);
        return -1;
    }
    for (mem_add_ctx *a : h->acc)
        if (a) mem_add_rewind(a);
    if (length == 0) return 0;
    return run_range(h, offset, length);
}

int32_t file_hash_get_ctx(file_hash *h, char *out, uint32_t size)
{
    PL_CHK_ASSERT(h != NULL && out != NULL, -1);
    drain(h);
    if (build_state_text(h) < 0) {
        if (size) out[0] = '\0';
        ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return copy_out(h, h->text, out, size, "state text");
}

int32_t file_hash_get_records(file_hash *h, char *out, uint32_t size)
{
    PL_CHK_ASSERT(h != NULL, -1);
    drain(h);
    if (out) {
        str_buf *t = h->text;
        str_buf_clear(t);
        for (int i = FIRST_BLOCK_ALG; i < N_ALGS; ++i) {
            mem_add_ctx *a = h->acc[i - FIRST_BLOCK_ALG];
            if (!a) continue;
            std::string rec(size_t(a->now_r_count) * a->hex_size + 1, '\0');
            if (mem_add_get_record(a, rec.data(), uint32_t(rec.size())) < 0 ||
                str_buf_printf(t, "%s %s\n", ALGS[i].name, rec.c_str()) < 0) {
                if (size) out[0] = '\0';
                ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                return -1;
            }
        }
        if (t->len) str_buf_del_last_chr(t);
        if (copy_out(h, t, out, size, "block listing") < 0) return -1;
    }
    for (mem_add_ctx *a : h->acc)
        if (a) mem_add_rewind(a);
    return 0;
}

int32_t file_hash_final(file_hash *h, uint32_t alg, void *out, uint32_t size)
{
    PL_CHK_ASSERT(h != NULL && out != NULL, -1);
    drain(h);
    for (int i = 0; i < N_ALGS; ++i) {
        const alg_row &a = ALGS[i];
        if (!(h->flags & a.bit & alg)) continue;
        if (size < a.dlen) {
            ERRP_SET(h->e, VERR_INVALID_PARAMETER, "%s needs %u bytes, got %u", a.name, a.dlen,
                     size);
            return -1;
        }
        auto *o = static_cast<uint8_t *>(out);
        // Finals work on copies: the running state stays resumable.
        switch (a.bit) {
        case FILE_HASH_CRC32C:
            memcpy(o, &h->w.crc, 4);
            break;
        case FILE_HASH_MD5: {
            pl_md5_ctx c = h->w.md5;
            pl_md5_final(&c, o);
            break;
        }
        case FILE_HASH_SHA1: {
            pl_sha1_ctx c = h->w.sha1;
            pl_sha1_final(&c, o);
            break;
        }
        case FILE_HASH_SHA256: {
            pl_sha256_ctx c = h->w.sha256;
            pl_sha256_final(&c, o);
            break;
        }
        case FILE_HASH_SHA512: {
            pl_sha512_ctx c = h->w.sha512;
            pl_sha512_final(&c, o);
            break;
        }
        case FILE_HASH_SM3: {
            pl_sm3_ctx c = h->w.sm3;
            pl_sm3_final(&c, o);
            break;
        }
        case FILE_HASH_XXH3:
            pl_xxh3_128_final(h->w.xxh3, o);
            break;
        default:
            return mem_add_get_sum(h->acc[i - FIRST_BLOCK_ALG], o, size);
        }
        return 0;
    }
    ERRP_SET(h->e, VERR_INVALID_PARAMETER, "alg=0x%x is not selected (flags=0x%x)", alg, h->flags);
    return -1;
}

int32_t file_hash_set_ctx(file_hash *h, const char *state)
{
    PL_CHK_ASSERT(h != NULL && state != NULL, -1);
    drain(h);
    whole_state w; // the new state; after the swap the former one
    const std::unique_ptr<whole_state, pl_closer<whole_free>> hold(&w);
    std::string sums[N_BLOCK_ALGS];
    int32_t rc = whole_init(&w, h->flags) ? 0 : -1;
    if (rc < 0) ERRP_SET(h->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    if (rc == 0 && *state) rc = load_state(h->flags, state, &w, sums, h->e);
    if (rc < 0) return -1;
    std::swap(h->w, w);
    for (int i = 0; i < N_BLOCK_ALGS; ++i) {
        if (!h->acc[i]) continue;
        mem_add_reset(h->acc[i]);
        if (!sums[i].empty()) mem_add_set_sum(h->acc[i], sums[i].c_str());
    }
    h->broken = false;
    return 0;
}

void file_hash_close(file_hash *h)
{
    if (!h) return;
    drain(h);
    stop_lanes(h);
    if (h->pool && h->pool != h->lent) thread_ctx_exit(h->pool);
    h->pool = nullptr;
    h->win.reset();
    os_free(h->single);
    for (mem_add_ctx *&a : h->acc) {
        mem_add_free(a);
        a = nullptr;
    }
    whole_free(&h->w);
    if (h->text) str_buf_free(h->text);
    file_hash_reader_free(h->reader);
    h->~file_hash();
    os_free(h);
}

// ---- texts of algorithm sets ---------------------------------------------------------

const char *file_hash_flags_str(uint32_t flags)
{
    static thread_local char text[512];
    text[0] = '\0';
    for (const alg_row &a : ALGS) {
        if (!(flags & a.bit)) continue;
        if (text[0]) str_safecat(text, sizeof text, "|");
        str_safecat(text, sizeof text, a.name);
    }
    return text;
}

int32_t file_hash_flags_parse(const char *text)
{
    PL_CHK_ASSERT(text != NULL, -1);
    str_vector v;
    str_vector_init(&v, 0);
    uint32_t bits = 0;
    if (str_vector_split(text, ",", &v) == 0) {
        for (uint32_t i = 0; i < v.count; ++i)
            for (const alg_row &a : ALGS)
                if (!strcmp(v.items[i], a.name)) bits |= a.bit;
    }
    str_vector_exit(&v);
    return bits ? int32_t(bits) : -1;
}

int32_t file_hash_split_record(char *line, str_vector *out)
{
    PL_CHK_ASSERT(line != NULL && out != NULL, -1);
    const char *sp = strchr(line, ' ');
    if (!sp) return -1;
    std::string rest;
    for (const char *c = sp + 1; *c; ++c)
        if (*c != '\n') rest += *c;
    return str_vector_split(rest.c_str(), "|", out);
}

uint32_t file_hash_digest_len(uint32_t alg)
{
    for (const alg_row &a : ALGS)
        if (a.bit == alg) return a.dlen;
    return 0;
}
