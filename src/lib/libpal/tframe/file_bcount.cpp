// Byte-count engine.
//
// The caller's thread reads the blocks of a range into a bounded window
// (block_window); the counting thread ("bcount_cal") or the pool tasks count
// them. Every call first waits until no block of this context is being
// counted, so a range that timed out never counts into the next call or
// into freed memory.
#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/block_range.h"
#include "libpal/tframe/block_window.h"
#include "libpal/tframe/thread_pool.h"

namespace
{

// Window sizes: a ring of two blocks for the counting thread (while it is
// full the caller's thread counts too, and a range ends with little left
// to drain); one block per pool worker within 128 MiB.
constexpr uint32_t RING_BLOCKS = 2;
constexpr uint64_t POOL_BYTES = 128u << 20;

} // namespace

struct file_bcount {
    void *handle = nullptr;
    file_bcount_read_proc pread = nullptr;
    file_bcount_error_proc vperror = nullptr;
    bool default_read = false;
    errp *e = nullptr;
    bool use_pool = false;
    uint32_t block_size = 0;
    int32_t timeout = 0;
    uint64_t counts[256] = {}; // the counting thread's or the pool tasks'
    uint64_t own[256] = {};    // blocks the caller's thread counted itself
    std::mutex counts_mu;      // pool tasks add their tables under it
    std::unique_ptr<block_window> win;
    thread_pool *pool = nullptr;
    os_thread *thread = nullptr;
    uint8_t *single = nullptr; // a block the caller's thread reads and counts itself
    os_thread_attr attr{};
    bool has_attr = false;
    bool broken = false;        // a range timed out part way
    bool thread_failed = false; // counting on the caller's thread only
};

namespace
{

// Adds the byte counts of a block to out. Eight interleaved tables keep
// runs of one value (zeroed disks) from waiting on a single counter.
void count_block(const uint8_t *p, size_t n, uint64_t out[256])
{
    uint32_t t[8][256];
    memset(t, 0, sizeof t);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        t[0][w & 0xff]++;
        t[1][(w >> 8) & 0xff]++;
        t[2][(w >> 16) & 0xff]++;
        t[3][(w >> 24) & 0xff]++;
        t[4][(w >> 32) & 0xff]++;
        t[5][(w >> 40) & 0xff]++;
        t[6][(w >> 48) & 0xff]++;
        t[7][w >> 56]++;
    }
    for (; i < n; ++i)
        t[0][p[i]]++;
    for (int b = 0; b < 256; ++b)
        out[b] +=
            uint64_t(t[0][b]) + t[1][b] + t[2][b] + t[3][b] + t[4][b] + t[5][b] + t[6][b] + t[7][b];
}

void *count_main(void *arg)
{
    auto *c = static_cast<file_bcount *>(arg);
    block_window &win = *c->win;
    while (bw_block *b = win.next(0)) {
        count_block(b->data, b->len, c->counts);
        win.done(0);
    }
    return nullptr;
}

void pool_task(void *arg)
{
    auto *b = static_cast<bw_block *>(arg);
    auto *c = static_cast<file_bcount *>(b->owner);
    uint64_t local[256] = {};
    count_block(b->data, b->len, local);
    {
        std::lock_guard<std::mutex> g(c->counts_mu);
        for (int i = 0; i < 256; ++i)
            c->counts[i] += local[i];
    }
    c->win->release(b);
}

void drain(file_bcount *c)
{
    if (c->win) c->win->wait_idle(0);
}

int32_t default_pread(void *handle, void *buf, uint32_t len, int64_t off)
{
    return os_file_pread(static_cast<os_file *>(handle), buf, len, off);
}

// 256 hexadecimal numbers separated by ","; false otherwise.
bool parse_counts(const char *text, uint64_t out[256])
{
    str_vector v;
    str_vector_init(&v, 0);
    bool ok = text && str_vector_split(text, ",", &v) == 0 && v.count == 256;
    for (uint32_t i = 0; ok && i < 256; ++i) {
        errno = 0;
        out[i] = str_ato64x(v.items[i]);
        ok = errno == 0 && v.items[i][0];
    }
    str_vector_exit(&v);
    return ok;
}

void stop_counting(file_bcount *c)
{
    if (c->win && c->thread) c->win->stop();
    if (c->thread) os_thread_wait_kill_exit(c->thread, 1000, nullptr);
    c->thread = nullptr;
}

// Makes the window (thread mode: and the counting thread) for a range of
// need blocks; -1 with the record filled.
int32_t prepare(file_bcount *c, uint64_t need)
{
    const uint64_t bs = c->block_size;
    if (c->use_pool) {
        const uint64_t workers = uint64_t(std::max(1, thread_pool_count(c->pool)));
        const uint64_t cap = std::min(workers, std::max<uint64_t>(2, POOL_BYTES / bs));
        const uint64_t n = std::max<uint64_t>(1, std::min(cap, need));
        if (c->win && c->win->size() >= n) return 0;
        // A larger window for a longer range; nothing is pending here.
        c->win.reset(new (std::nothrow) block_window);
        if (c->win && c->win->init(block_window::POOL, uint32_t(n), c->block_size, 0, c)) return 0;
        c->win.reset();
        log_error("alloc_wait_wctx failed\n");
        ERRP_SET(c->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    if (c->win || c->thread_failed) return 0;
    c->win.reset(new (std::nothrow) block_window);
    if (c->win && c->win->init(block_window::RING, RING_BLOCKS, c->block_size, 1, c)) {
        c->thread =
            os_thread_init2("bcount_cal", count_main, c, 0, c->has_attr ? &c->attr : nullptr);
        if (c->thread) return 0;
    }
    log_error("mbuf_init(bs=%d) failed\n", int32_t(c->block_size));
    c->win.reset();
    c->thread_failed = true;
    if (!c->single) c->single = static_cast<uint8_t *>(os_malloc(c->block_size));
    if (c->single) return 0;
    ERRP_SET(c->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
}

void record_read_error(file_bcount *c, int eno)
{
    if (c->default_read) {
        const int32_t code = os_verr_get(eno);
        ERRP_SET(c->e, code ? code : VERR_GENERAL_FAILURE, "%s", os_strerror(eno));
        return;
    }
    PL_ASSERT(c->vperror != NULL);
    c->vperror(c->handle, c->e);
}

void fill_pct(const file_bcount_table *t, double pct[259])
{
    const uint64_t total = t->total;
    for (int i = 0; i < 256; ++i)
        pct[i] = total ? double(t->counts[i]) / double(total) * 100.0 : 0.0;
    pct[256] = *std::min_element(pct, pct + 256);
    pct[257] = *std::max_element(pct, pct + 256);
    pct[258] = *std::max_element(pct + 1, pct + 256);
}

} // namespace

file_bcount *file_bcount_open(const file_bcount_param *p, errp *e)
{
    PL_CHK_ASSERT(p != NULL && e != NULL, nullptr);
    const uint32_t bs = p->block_size ? p->block_size : FILE_BCOUNT_DEFAULT_BLOCK;
    uint64_t saved[256] = {};
    const char *bad = nullptr;
    if (bs > FILE_BCOUNT_MAX_BLOCK)
        bad = "block size out of range";
    else if (p->pread && !p->vperror)
        bad = "read procedure without error procedure";
    else if (p->saved && *p->saved && !parse_counts(p->saved, saved))
        bad = "saved counts are not 256 hexadecimal numbers";
    if (bad) {
        ERRP_SET(e, VERR_INVALID_PARAMETER, "%s (bs=%u)", bad, p->block_size);
        return nullptr;
    }
    void *mem = os_malloc(sizeof(file_bcount));
    if (!mem) {
        ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    auto *c = new (mem) file_bcount;
    c->handle = p->handle;
    c->default_read = !p->pread;
    c->pread = p->pread ? p->pread : default_pread;
    c->vperror = p->vperror;
    c->e = e;
    c->use_pool = p->use_pool;
    c->block_size = bs;
    c->timeout = p->timeout_ms ? p->timeout_ms : FILE_BCOUNT_DEFAULT_TIMEOUT;
    memcpy(c->counts, saved, sizeof saved);
    if (p->pool_attr) {
        c->attr = *p->pool_attr;
        c->has_attr = true;
    }
    if (c->use_pool) {
        thread_pool_param tp{0, "bcount_thread_pool", c->has_attr ? &c->attr : nullptr};
        c->pool = thread_pool_init(&tp);
        if (!c->pool) {
            log_error("thread_pool_init failed\n");
            ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            file_bcount_close(c);
            return nullptr;
        }
    }
    return c;
}

int32_t file_bcount_cal_thread_pool(file_bcount *c, int64_t offset, uint32_t length)
{
    PL_CHK_ASSERT(c != NULL, -1);
    drain(c);
    if (c->broken) {
        ERRP_SET(c->e, VERR_INVALID_STATE,
                 "an earlier range timed out part way; the counts are partial");
        return -1;
    }
    if (offset < 0 || offset > INT64_MAX - int64_t(length)) {
        ERRP_SET(c->e, VERR_INVALID_PARAMETER, "offset=%lld len=%u out of range", (long long)offset,
                 length);
        return -1;
    }
    if (length == 0) return 0;
    if (prepare(c, (uint64_t(length) + c->block_size - 1) / c->block_size) < 0) return -1;
    // While the window is full the counters are behind: the caller's
    // thread counts the next block itself instead of waiting.
    block_range_job job{.win = c->win.get(),
                        .pool = c->pool,
                        .task = pool_task,
                        .caller_helps = true,
                        .single = &c->single,
                        .block_size = c->block_size,
                        .deadline = block_window_deadline(c->timeout),
                        .e = c->e};
    int32_t rc = block_range_run(
        job, uint64_t(offset), length,
        [c](void *buf, uint32_t len, uint64_t off) {
            return c->pread(c->handle, buf, len, int64_t(off));
        },
        [c](int eno) { record_read_error(c, eno); },
        [c](const uint8_t *data, uint32_t len, uint32_t) { count_block(data, len, c->own); });
    if (rc == VERR_TIMEOUT) {
        log_error("thread_pool_wait_idle timeout !!!\n");
        ERRP_SET(c->e, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        if (job.handed) c->broken = true;
        rc = -1;
    }
    return rc;
}

int32_t file_bcount_get_text(file_bcount *c, char *out, uint32_t size)
{
    PL_CHK_ASSERT(c != NULL && out != NULL, -1);
    drain(c);
    char text[FILE_BCOUNT_TEXT_MAX];
    size_t pos = 0;
    {
        std::lock_guard<std::mutex> g(c->counts_mu);
        for (int i = 0; i < 256; ++i)
            pos += size_t(snprintf(text + pos, sizeof text - pos, i ? ",%llx" : "%llx",
                                   (unsigned long long)(c->counts[i] + c->own[i])));
    }
    if (pos + 1 > size) {
        if (size) out[0] = '\0';
        ERRP_SET(c->e, VERR_INVALID_PARAMETER, "counts text of %zu bytes does not fit in %u", pos,
                 size);
        return -1;
    }
    memcpy(out, text, pos + 1);
    return 0;
}

int32_t file_bcount_close(file_bcount *c)
{
    if (!c) return 0;
    drain(c);
    stop_counting(c);
    if (c->pool) thread_ctx_exit(c->pool);
    c->win.reset();
    os_free(c->single);
    c->~file_bcount();
    os_free(c);
    return 0;
}

str_buf *file_bcount_table_text(const file_bcount_table *t)
{
    PL_CHK_ASSERT(t != NULL, nullptr);
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    bool ok = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
    for (int i = 0; ok && i < 256; ++i) {
        const double pct = t->total ? double(t->counts[i]) / double(t->total) * 100.0 : 0.0;
        ok = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", i, i,
                            i >= 32 && i <= 126 ? char(i) : '.', (unsigned long long)t->counts[i],
                            pct) >= 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return b;
}

str_buf *file_bcount_text_table(const char *text)
{
    file_bcount_table t{};
    if (!parse_counts(text, t.counts)) return nullptr;
    for (uint64_t n : t.counts)
        t.total += n;
    return file_bcount_table_text(&t);
}

int32_t file_bcount_text_stats(const char *text, file_bcount_table *out, double pct[259])
{
    PL_CHK_ASSERT(out != NULL && pct != NULL, -1);
    file_bcount_table t{};
    if (!parse_counts(text, t.counts)) return -1;
    for (uint64_t n : t.counts)
        t.total += n;
    *out = t;
    fill_pct(&t, pct);
    return 0;
}

int32_t file_bcount_file(const char *path, uint32_t step, file_bcount_table *out, double pct[259])
{
    PL_CHK_ASSERT(path != NULL && out != NULL && pct != NULL, -1);
    const os_file_ptr f(os_file_open(path, PL_OF_RO));
    if (!f) return -1;
    const int64_t size = os_file_size(f.get());
    errp e{};
    file_bcount_param p{};
    p.handle = f.get();
    file_bcount *c = size >= 0 ? file_bcount_open(&p, &e) : nullptr;
    if (!c) return -1;
    if (step == 0) step = FILE_BCOUNT_DEFAULT_BLOCK;
    for (int64_t off = 0; off < size; off += step)
        if (file_bcount_cal_thread_pool(c, off, step) < 0)
            log_error("offset=%lld: %s\n", (long long)off, e.msg);
    drain(c);
    *out = file_bcount_table{};
    for (int i = 0; i < 256; ++i)
        out->counts[i] = c->counts[i] + c->own[i];
    out->total = uint64_t(size);
    fill_pct(out, pct);
    file_bcount_close(c);
    return 0;
}
