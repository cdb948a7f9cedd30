// Record ring pipes and the log reader on top of them.
//
// Every registered type owns an array of reader slots (made on the first
// open). One process-wide lock guards the slots and every write, so readers
// see records in one global order and a reader is never freed during a
// write. The write path copies each record once per reader into a
// preallocated ring slot and allocates nothing; the record hook calls it
// only while the type has open readers, so with none the lock is never
// taken.
//
// The log reader drains the "log" reader into a small buffer and renders
// each record back into the text form of a log file line.
#include "libbsv/bsv_pipe.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libbsv/bsv_log.h"
#include "libpal/basic/sync.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_time.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/utils/url.h"

struct bsv_pipe {
    rbuf *ring;
    bsv_value *ctx;     // the type's schema, read by the filter under the pipe lock
    qexpr_ctx *filter;  // NULL: every record passes
    std::atomic<bool> started;
    bsv_type_reg *type; // NULL once detached
    int32_t slot;
};

struct bsv_log_reader {
    bsv_pipe *pipe;
    bsv_value *ctx;
    uint8_t buf[BSV_LOG_READ_BUF];
    uint32_t filled;
    uint32_t pos;
};

namespace
{

// Reader slots, filters and every fan-out: held for a few copies, so a
// writer that finds it taken spins before it sleeps.
os_spin_mutex pipe_mu;
bool writer_installed = false;
bsv_type_reg *with_slots[BSV_TYPE_REG_MAX]; // types whose slot arrays exist

void set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(char *err, const char *fmt, ...)
{
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, BSV_PIPE_ERR_SIZE, fmt, ap);
    va_end(ap);
}

void free_reader(bsv_pipe *r)
{
    if (r->ring) rbuf_exit(r->ring);
    if (r->filter) qexpr_free(r->filter);
    bsv_value_exit(r->ctx);
    r->~bsv_pipe();
    os_free(r);
}

// Caller holds pipe_mu.
void detach(bsv_pipe *r)
{
    bsv_type_reg *t = r->type;
    if (!t) return;
    if (t->readers && r->slot >= 0 && t->readers[r->slot] == r) {
        t->readers[r->slot] = nullptr;
        t->open_readers.fetch_sub(1, std::memory_order_acq_rel);
    }
    r->type = nullptr;
    r->slot = -1;
}

struct field_src {
    bsv_value *ctx;
    const uint8_t *rec;
    uint32_t len;
};

// Hands the rules the record field of that name; fields of other kinds,
// and names the schema lacks, compare false.
int32_t field_getter(const char *name, qexpr_value *out, void *arg)
{
    auto *s = static_cast<field_src *>(arg);
    bsv_val v{};
    if (bsv_value_get_by_name(s->ctx, s->rec, s->len, name, &v) < 0) return 0;
    switch (v.type) {
    case BSV_TYPE_U8:
        out->v.u8 = v.v.u8;
        break;
    case BSV_TYPE_U16:
        out->v.u16 = v.v.u16;
        break;
    case BSV_TYPE_U32:
        out->v.u32 = v.v.u32;
        break;
    case BSV_TYPE_U64:
        out->v.u64 = v.v.u64;
        break;
    case VALUE_TYPE_STRING:
        out->v.str = v.v.str;
        break;
    default:
        return 0;
    }
    out->type = v.type;
    return 0;
}

} // namespace

bsv_pipe *bsv_pipe_open(const char *name, char *err)
{
    if (err) err[0] = '\0';
    if (!name) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    const char *q = strchr(name, '?');
    size_t nlen = q ? static_cast<size_t>(q - name) : strlen(name);
    char tname[64];
    if (nlen >= sizeof tname) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    memcpy(tname, name, nlen);
    tname[nlen] = '\0';
    bsv_type_reg *t = bsv_type_find(tname);
    if (!t) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    uint64_t size = BSV_PIPE_RING_DEFAULT;
    if (q && url_query_get_size_chk(q, "bsv_rbuf_size", BSV_PIPE_RING_DEFAULT, &size) < 0) {
        set_err(err, "bsv_rbuf_size is not a size");
        return nullptr;
    }
    if (size == 0) size = BSV_PIPE_RING_DEFAULT;
    const uint64_t slot = uint64_t(t->max_len) + 2;
    if (size > UINT32_MAX || size / slot < 2) {
        set_err(err, "bsv_rbuf_size %" PRIu64 " does not fit: a ring holds 2 to %" PRIu64
                     " records of %" PRIu64 " bytes",
                size, uint64_t(UINT32_MAX) / slot, slot);
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(bsv_pipe));
    if (!mem) {
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    auto *r = new (mem) bsv_pipe{};
    r->slot = -1;
    r->ring = rbuf_init(static_cast<uint32_t>(size), t->max_len);
    r->ctx = bsv_value_init(t->schema, t->endian);
    if (!r->ring || !r->ctx) {
        free_reader(r);
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    r->started.store(true);
    std::lock_guard<os_spin_mutex> g(pipe_mu);
    if (!t->readers) {
        bsv_type_reg **free_entry = nullptr;
        for (auto &e : with_slots)
            if (!e) free_entry = &e;
        if (free_entry)
            t->readers = static_cast<void **>(os_malloc0(sizeof(void *) * size_t(t->reader_slots)));
        if (!t->readers) {
            free_reader(r);
            set_err(err, "memory allocation failed");
            return nullptr;
        }
        *free_entry = t;
    }
    for (int32_t i = 0; i < t->reader_slots; i++) {
        if (t->readers[i]) continue;
        t->readers[i] = r;
        r->type = t;
        r->slot = i;
        if (!writer_installed) {
            bsv_set_pipe_writer(bsv_pipe_write);
            writer_installed = true;
        }
        t->open_readers.fetch_add(1, std::memory_order_acq_rel);
        return r;
    }
    free_reader(r);
    set_err(err, "no free reader slot");
    return nullptr;
}

int32_t bsv_pipe_start(bsv_pipe *r)
{
    PL_CHK_ASSERT(r != nullptr, -1);
    r->started.store(true);
    return 0;
}

int32_t bsv_pipe_stop(bsv_pipe *r)
{
    PL_CHK_ASSERT(r != nullptr, -1);
    r->started.store(false);
    return 0;
}

int32_t bsv_pipe_set_filter(bsv_pipe *r, const char *rules, char *err)
{
    PL_CHK_ASSERT(r != nullptr && rules != nullptr, -1);
    char qerr[QEXPR_ERR_SIZE] = "";
    qexpr_ctx *f;
    {
        std::lock_guard<os_spin_mutex> g(pipe_mu);
        if (!r->filter) r->filter = qexpr_new(nullptr);
        f = r->filter;
    }
    if (!f) {
        set_err(err, "memory allocation failed");
        return -1;
    }
    // The rule set has its own lock: writers keep going while it parses.
    if (qexpr_set_rules(f, rules, qerr) < 0) {
        set_err(err, "%s", qerr);
        return -1;
    }
    return 0;
}

int32_t bsv_pipe_write(int32_t type, const uint8_t *rec, uint32_t len)
{
    if (!rec || len == 0) return 0;
    std::lock_guard<os_spin_mutex> g(pipe_mu);
    bsv_type_reg *t = nullptr;
    for (auto *e : with_slots)
        if (e && e->type_id == type) t = e;
    if (!t || !t->readers) return 0;
    int32_t open = t->open_readers.load(std::memory_order_relaxed);
    int32_t served = 0;
    for (int32_t i = 0; i < t->reader_slots && served < open; i++) {
        auto *r = static_cast<bsv_pipe *>(t->readers[i]);
        if (!r) continue;
        served++;
        if (!r->started.load(std::memory_order_relaxed)) continue;
        if (r->filter) {
            field_src src{r->ctx, rec, len};
            if (qexpr_filter_drop(r->filter, field_getter, &src)) continue;
        }
        rbuf_write(r->ring, rec, len);
    }
    return 0;
}

int32_t bsv_pipe_read(bsv_pipe *r, void *buf, uint32_t size)
{
    return bsv_pipe_read_wait(r, buf, size, 0);
}

int32_t bsv_pipe_read_wait(bsv_pipe *r, void *buf, uint32_t size, int32_t timeout_ms)
{
    PL_CHK_ASSERT(r != nullptr && buf != nullptr, -1);
    if (size < r->ring->BlockSize) return -1;
    return rbuf_read_imp(r->ring, buf, size, RBUF_READ_RAW, timeout_ms);
}

int32_t bsv_pipe_stat(bsv_pipe *r, bsv_pipe_stat_rec *out)
{
    PL_CHK_ASSERT(r != nullptr && out != nullptr, -1);
    rbuf_stat st{};
    if (rbuf_get_stat(r->ring, &st) < 0) return -1;
    out->write_byte = int64_t(st.write_bytes);
    out->read_byte = int64_t(st.read_bytes);
    out->drop_byte = int64_t(st.drop_bytes);
    out->write_count = int64_t(st.write_blocks);
    out->read_count = int64_t(st.read_calls);
    out->drop_count = int64_t(st.drop_blocks);
    return 0;
}

void bsv_pipe_close(bsv_pipe *r)
{
    if (!r) return;
    {
        std::lock_guard<os_spin_mutex> g(pipe_mu);
        detach(r);
    }
    free_reader(r);
}

void bsv_pipe_close_all()
{
    std::lock_guard<os_spin_mutex> g(pipe_mu);
    for (auto &t : with_slots) {
        if (!t) continue;
        for (int32_t i = 0; i < t->reader_slots; i++)
            if (auto *r = static_cast<bsv_pipe *>(t->readers[i])) detach(r);
        os_free(t->readers);
        t->readers = nullptr;
        t = nullptr;
    }
}

// ---- log reader ----

bsv_log_reader *bsv_open_log()
{
    bsv_get_log_type();
    char err[BSV_PIPE_ERR_SIZE];
    bsv_pipe *p = bsv_pipe_open("log", err);
    if (!p) {
        log_error("bsv_open(log), error: %s\n", err);
        return nullptr;
    }
    bsv_type_reg *t = bsv_log_type_reg();
    char schema[512];
    snprintf(schema, sizeof schema, "%s", t->schema);
    auto *h = static_cast<bsv_log_reader *>(os_malloc0(sizeof(bsv_log_reader)));
    bsv_value *ctx = h ? bsv_value_init(schema, t->endian) : nullptr;
    if (!ctx) {
        if (h) log_error("bsv_value_init(log) [%s], failed\n", schema);
        os_free(h);
        bsv_pipe_close(p);
        return nullptr;
    }
    h->pipe = p;
    h->ctx = ctx;
    bsv_pipe_start(p);
    return h;
}

int32_t bsv_read_raw_log(bsv_log_reader *h, const uint8_t **rec)
{
    PL_CHK_ASSERT(h != nullptr && rec != nullptr, -1);
    if (h->pos >= h->filled) {
        int32_t n = bsv_pipe_read(h->pipe, h->buf, sizeof h->buf);
        if (n < 1) return n;
        h->filled = static_cast<uint32_t>(n);
        h->pos = 0;
    }
    if (h->filled - h->pos < 2) {
        h->pos = h->filled;
        return -1;
    }
    uint16_t vlen;
    memcpy(&vlen, h->buf + h->pos, 2);
    if (vlen == 0 || uint32_t(vlen) + 2 > h->filled - h->pos) {
        h->pos = h->filled; // the rest of the buffer cannot be walked
        PL_CHK_ASSERT(vlen != 0, -1);
        return -1;
    }
    *rec = h->buf + h->pos + 2;
    h->pos += uint32_t(vlen) + 2;
    return vlen;
}

int32_t bsv_read_log(bsv_log_reader *h, int32_t *level, char *text, size_t size)
{
    PL_CHK_ASSERT(h != nullptr, -1);
    PL_CHK_ASSERT(level != nullptr, -1);
    PL_CHK_ASSERT(text != nullptr && size > 0, -1);
    const uint8_t *rec = nullptr;
    int32_t n = bsv_read_raw_log(h, &rec);
    if (n <= 0) return n;
    auto len = static_cast<uint32_t>(n);
    bsv_value *c = h->ctx;
    uint64_t sec = bsv_value_get_u64(c, rec, len, 0);
    uint32_t usec = bsv_value_get_u32(c, rec, len, 1);
    uint32_t pid = bsv_value_get_u32(c, rec, len, 2);
    uint8_t lv = bsv_value_get_u8(c, rec, len, 4);
    auto str = [&](int32_t idx) {
        const char *s = bsv_value_get_str(c, rec, len, idx);
        return s ? s : "";
    };
    *level = lv;
    struct tm tmv{};
    os_localtime(static_cast<int64_t>(sec), &tmv);
    const char *lname = log_level_render_name(lv);
    int w = snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                     tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                     tmv.tm_sec, static_cast<int>(usec / 1000), lname ? lname : "",
                     static_cast<int>(pid), str(6), str(5), str(9), str(10));
    if (w < 0) return -1;
    return static_cast<size_t>(w) >= size ? static_cast<int32_t>(size - 1) : w;
}

char *bsv_log_stats(bsv_log_reader *h)
{
    PL_CHK_ASSERT(h != nullptr, nullptr);
    bsv_pipe_stat_rec st{};
    if (bsv_pipe_stat(h->pipe, &st) < 0) return nullptr;
    char buf[512];
    snprintf(buf, sizeof buf,
             "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\n"
             "read_count=%lli\ndrop_count=%lli\n",
             static_cast<long long>(st.write_byte), static_cast<long long>(st.read_byte),
             static_cast<long long>(st.drop_byte), static_cast<long long>(st.write_count),
             static_cast<long long>(st.read_count), static_cast<long long>(st.drop_count));
    return os_strdup(buf);
}

int32_t bsv_close_log(bsv_log_reader *h)
{
    if (!h) return 0;
    bsv_pipe_close(h->pipe);
    bsv_value_exit(h->ctx);
    os_free(h);
    return 0;
}
