// Chained read/write engine and rate limiter.
//
// Every size and offset in a request comes from a peer: all bounds are
// taken in 64 bits, relative offsets are sign-extended before they are
// added to the base, and every count in a reply is checked against its
// range before its data is used.
#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"

namespace
{

// base + rel, and the end of len bytes there, within 0 .. INT64_MAX.
bool entry_offset(int64_t base, int32_t rel, uint32_t len, int64_t *off)
{
    int64_t o;
    if (__builtin_add_overflow(base, int64_t(rel), &o) || o < 0) return false;
    if (o > INT64_MAX - int64_t(len)) return false;
    *off = o;
    return true;
}

void set_err(errp *e, int32_t code, const char *msg)
{
    if (e) ERRP_SET(e, code, "%s", msg);
}

// A read until len bytes are there or a read gives 0; negative on error.
int64_t read_full(void *handle, file_chain_pread_proc pread, uint8_t *buf, uint32_t len,
                  int64_t off)
{
    uint32_t got = 0;
    while (got < len) {
        const int32_t n = pread(handle, buf + got, len - got, off + got);
        if (n < 0) return n;
        if (n == 0) break;
        got += std::min(uint32_t(n), len - got);
    }
    return got;
}

int64_t write_full(void *handle, file_chain_pwrite_proc pwrite, const uint8_t *buf, uint32_t len,
                   int64_t off)
{
    uint32_t done = 0;
    while (done < len) {
        const int32_t n = pwrite(handle, buf + done, len - done, off + done);
        if (n < 0) return n;
        if (n == 0) break;
        done += std::min(uint32_t(n), len - done);
    }
    return done;
}

void handle_error(void *handle, const file_chain_ops *ops, errp *e)
{
    if (!e) return;
    if (ops && ops->vperror)
        ops->vperror(handle, e);
    else
        ERRP_SET(e, VERR_GENERAL_FAILURE, "operation on the handle failed");
}

// Serves a read request; with simulate the data is zeros and every entry
// complete (the engine's simulate mode, never a server's).
int32_t serve_read(void *handle, const file_chain_ops *ops, bool simulate, const uint8_t *req,
                   uint32_t req_len, uint8_t *reply, uint32_t reply_size, errp *e)
{
    if (req_len < 8) {
        log_error("lbs=%d <8", int32_t(req_len));
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", int32_t(req_len));
        return -1;
    }
    reply_size = std::min<uint32_t>(reply_size, INT32_MAX);
    const int64_t base = int64_t(mem_get_le64(req));
    uint64_t pos = 8, out = 0;
    while (pos < req_len) {
        const uint64_t left = req_len - pos;
        if (left < 8) {
            log_error("lbs=%d <8", int32_t(left));
            if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", int32_t(left));
            return -1;
        }
        const int32_t rel = int32_t(mem_get_le32(req + pos));
        const uint32_t len = mem_get_le32(req + pos + 4);
        pos += 8;
        if (out + 4 + len > reply_size) {
            log_error("len=%u error: Data may be incorrect", len);
            set_err(e, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        int64_t off;
        if (!entry_offset(base, rel, len, &off)) {
            log_error("base=%lld rel=%d len=%u: offset out of range", (long long)base, rel, len);
            if (e)
                ERRP_SET(e, VERR_INVALID_PARAMETER, "entry offset out of range: base=%lld rel=%d",
                         (long long)base, rel);
            return -1;
        }
        uint8_t *data = reply + out + 4;
        int64_t n = len;
        if (simulate)
            memset(data, 0, len);
        else
            n = read_full(handle, ops->pread, data, len, off);
        if (n < 0) {
            log_error("pread offset=%lld len=%d failed", (long long)off, int32_t(len));
            handle_error(handle, ops, e);
            return -1;
        }
        mem_put_le32(reply + out, 0, uint32_t(n));
        out += 4 + uint64_t(n);
        if (uint64_t(n) < len) break;
    }
    return int32_t(out);
}

int32_t serve_write(void *handle, const file_chain_ops *ops, bool simulate, const uint8_t *req,
                    uint32_t req_len, uint8_t *reply, uint32_t reply_size, errp *e)
{
    if (req_len < 8) {
        log_error("lbs=%d <8", int32_t(req_len));
        if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", int32_t(req_len));
        return -1;
    }
    reply_size = std::min<uint32_t>(reply_size, INT32_MAX);
    const int64_t base = int64_t(mem_get_le64(req));
    uint64_t pos = 8, out = 0;
    while (pos < req_len) {
        const uint64_t left = req_len - pos;
        if (left < 8) {
            log_error("lbs=%d <8", int32_t(left));
            if (e) ERRP_SET(e, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", int32_t(left));
            return -1;
        }
        const int32_t rel = int32_t(mem_get_le32(req + pos));
        const uint32_t len = mem_get_le32(req + pos + 4);
        pos += 8;
        if (len > req_len - pos) {
            log_error("len=%u: data runs past the request (%llu left)", len,
                      (unsigned long long)(req_len - pos));
            if (e)
                ERRP_SET(e, VERR_INVALID_PARAMETER, "write entry of %u bytes runs past the request",
                         len);
            return -1;
        }
        if (out + 4 > reply_size) {
            log_error("olen=%d error: Data may be incorrect", int32_t(reply_size));
            set_err(e, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        int64_t off;
        if (!entry_offset(base, rel, len, &off)) {
            log_error("base=%lld rel=%d len=%u: offset out of range", (long long)base, rel, len);
            if (e)
                ERRP_SET(e, VERR_INVALID_PARAMETER, "entry offset out of range: base=%lld rel=%d",
                         (long long)base, rel);
            return -1;
        }
        int64_t n = len;
        if (!simulate) n = write_full(handle, ops->pwrite, req + pos, len, off);
        if (n < 0) {
            log_error("pwrite offset=%lld len=%d failed", (long long)off, int32_t(len));
            handle_error(handle, ops, e);
            return -1;
        }
        mem_put_le32(reply + out, 0, uint32_t(n));
        out += 4;
        pos += len;
        if (uint64_t(n) < len) break;
    }
    return int32_t(out);
}

// ---- engine -------------------------------------------------------------------

file_chain_side *new_side(uint32_t bs)
{
    auto *s = static_cast<file_chain_side *>(os_malloc0(sizeof(file_chain_side)));
    if (!s) return nullptr;
    s->req = static_cast<uint8_t *>(os_malloc(bs));
    s->reply = static_cast<uint8_t *>(os_malloc(bs));
    if (!s->req || !s->reply) {
        os_free(s->req);
        os_free(s->reply);
        os_free(s);
        return nullptr;
    }
    return s;
}

void free_ranges(file_chain_side *s)
{
    if (!s) return;
    for (uint32_t i = 0; i < s->nranges; ++i)
        os_free(s->ranges[i].data);
    os_free(s->ranges);
    s->ranges = nullptr;
    s->nranges = s->cap = 0;
}

int32_t push_range(file_chain_side *s, int32_t off, uint32_t len)
{
    if (!s) return 0;
    if (s->nranges == s->cap) {
        const uint32_t cap = s->cap ? s->cap * 2 : 16;
        auto *r = static_cast<file_chain_range *>(
            os_realloc(s->ranges, size_t(cap) * sizeof(file_chain_range)));
        if (!r) return -1;
        s->ranges = r;
        s->cap = cap;
    }
    auto *data = static_cast<uint8_t *>(os_malloc(len ? len : 1));
    if (!data) return -1;
    s->ranges[s->nranges++] = file_chain_range{off, len, 0, 0, data};
    return 0;
}

int32_t fail(file_chain *fc)
{
    return fc->error ? fc->error : -1;
}

void tell_error(file_chain *fc, file_chain_side *s, const char *op, int32_t dir, int64_t off)
{
    s->op = op;
    s->dir = dir;
    s->op_off = off;
    if (fc->on_error) fc->on_error(fc, s);
}

bool progress(file_chain *fc, file_chain_side *s)
{
    if (!fc->progress) return false;
    fc->stop = fc->progress(fc, s);
    return fc->stop != 0;
}

void clear_batch(file_chain_side *s)
{
    s->req_len = 0;
    s->reply_expect = 0;
    s->first = 0;
    s->count = 0;
}

// Sends the read batch and shares the reply out; 0, or -1.
int32_t send_read_batch(file_chain *fc, file_chain_side *s)
{
    if (s->count == 0) return 0;
    const uint32_t bs = fc->block_size;
    s->read_budget += bs;
    s->read_requested += s->reply_expect;
    const int32_t n =
        fc->simulate ? serve_read(nullptr, nullptr, true, s->req, s->req_len, s->reply, bs, nullptr)
                     : fc->cpread(s->handle, s->req, s->req_len, s->reply, bs);
    if (n < 0 || uint32_t(n) > bs) {
        log_error("cpread offset=%lld clen=%d len=%d failed", (long long)s->base,
                  int32_t(s->req_len), int32_t(bs));
        tell_error(fc, s, "cpread", 1, s->base);
        return -1;
    }
    uint32_t pos = 0, idx = 0;
    while (pos < uint32_t(n)) {
        const uint32_t left = uint32_t(n) - pos;
        if (left < 4) {
            log_error("blen=%d error: Not Enough Data", int32_t(left));
            return -1;
        }
        if (idx >= s->count) {
            log_error("idx=%d error: Too much Data", int32_t(idx));
            return -1;
        }
        const uint32_t cnt = mem_get_le32(s->reply + pos);
        pos += 4;
        file_chain_range &r = s->ranges[s->first + idx];
        if (cnt > uint32_t(n) - pos) {
            log_error("len=%d error: Data may be incorrect or incomplete", int32_t(cnt));
            return -1;
        }
        if (cnt > r.length) {
            log_error("count=%u above the range's len=%u", cnt, r.length);
            return -1;
        }
        memcpy(r.data, s->reply + pos, cnt);
        r.rlen = cnt;
        s->bytes_read += cnt;
        s->pass_read += cnt;
        pos += cnt;
        idx++;
    }
    clear_batch(s);
    return 0;
}

// Reads one range in pieces of block_size; 0, or -1.
int32_t read_pieces(file_chain *fc, file_chain_side *s, file_chain_range &r)
{
    rate_limit rl;
    rate_limit_init(&rl, fc->rate);
    const uint32_t bs = fc->block_size;
    uint32_t done = 0;
    while (done < r.length) {
        const uint32_t piece = std::min(bs, r.length - done);
        int64_t off;
        if (!entry_offset(s->base, r.offset, r.length, &off)) {
            log_error("pread base=%lld rel=%d: offset out of range", (long long)s->base, r.offset);
            tell_error(fc, s, "pread", 1, s->base);
            return -1;
        }
        off += done;
        s->read_budget += bs;
        s->read_requested += piece;
        int32_t n = int32_t(piece);
        if (fc->simulate)
            memset(r.data + done, 0, piece);
        else
            n = fc->pread(s->handle, r.data + done, piece, off);
        if (n < 0) {
            log_error("pread offset=%lld len=%d failed", (long long)off, int32_t(piece));
            tell_error(fc, s, "pread", 1, s->base);
            return -1;
        }
        const uint32_t got = std::min(uint32_t(n), piece);
        done += got;
        r.rlen = done;
        s->bytes_read += got;
        s->pass_read += got;
        if (got < piece || done == r.length) break;
        rate_limit_wait(&rl, piece);
        if (progress(fc, s)) break;
    }
    return 0;
}

int32_t send_write_batch(file_chain *fc, file_chain_side *s)
{
    if (s->count == 0) return 0;
    const uint32_t bs = fc->block_size;
    s->write_budget += bs;
    s->write_requested += s->req_len - 8 - 8 * s->count;
    const int32_t n = fc->simulate ? serve_write(nullptr, nullptr, true, s->req, s->req_len,
                                                 s->reply, bs, nullptr)
                                   : fc->cpwrite(s->handle, s->req, s->req_len, s->reply, bs);
    if (n < 0 || uint32_t(n) > bs) {
        log_error("cpwrite offset=%lld clen=%d len=%d failed", (long long)s->base,
                  int32_t(s->req_len), int32_t(bs));
        tell_error(fc, s, "cpwrite", 0, s->base);
        return -1;
    }
    uint32_t pos = 0, idx = 0;
    while (pos < uint32_t(n)) {
        const uint32_t left = uint32_t(n) - pos;
        if (left < 4) {
            log_error("blen=%d error: Not Enough Data", int32_t(left));
            return -1;
        }
        if (idx >= s->count) {
            log_error("idx=%d error: Too much Data", int32_t(idx));
            return -1;
        }
        const uint32_t cnt = mem_get_le32(s->reply + pos);
        file_chain_range &r = s->ranges[s->first + idx];
        if (cnt > r.rlen) {
            log_error("count=%u above the entry's len=%u", cnt, r.rlen);
            return -1;
        }
        r.wlen = cnt;
        s->bytes_written += cnt;
        s->pass_written += cnt;
        pos += 4;
        idx++;
    }
    clear_batch(s);
    return 0;
}

int32_t write_pieces(file_chain *fc, file_chain_side *s, file_chain_range &r)
{
    rate_limit rl;
    rate_limit_init(&rl, fc->rate);
    const uint32_t bs = fc->block_size;
    uint32_t done = 0;
    while (done < r.rlen) {
        const uint32_t piece = std::min(bs, r.rlen - done);
        int64_t off;
        if (!entry_offset(s->base, r.offset, r.rlen, &off)) {
            log_error("pwrite base=%lld rel=%d: offset out of range", (long long)s->base, r.offset);
            tell_error(fc, s, "pwrite", 0, s->base);
            return -1;
        }
        off += done;
        s->write_budget += bs;
        s->write_requested += piece;
        int32_t n = int32_t(piece);
        if (!fc->simulate) n = fc->pwrite(s->handle, r.data + done, piece, off);
        if (n < 0) {
            log_error("pwrite offset=%lld len=%d failed", (long long)off, int32_t(piece));
            tell_error(fc, s, "pwrite", 0, s->base);
            return -1;
        }
        const uint32_t put = std::min(uint32_t(n), piece);
        done += put;
        r.wlen = done;
        s->bytes_written += put;
        s->pass_written += put;
        if (put < piece || done == r.rlen) break;
        rate_limit_wait(&rl, piece);
        if (progress(fc, s)) break;
    }
    return 0;
}

void start_pass(file_chain *fc, file_chain_side *s, void *handle, int64_t base)
{
    fc->stop = 0;
    fc->error = 0;
    s->base = base;
    s->handle = handle;
    s->pass_read = s->pass_written = 0;
    clear_batch(s);
}

int32_t read_pass(void *handle, file_chain *fc, file_chain_side *s, int64_t base, uint64_t *out)
{
    start_pass(fc, s, handle, base);
    const uint32_t bs = fc->block_size;
    int32_t rc = 0;
    for (uint32_t i = 0; i < s->nranges && rc == 0; ++i) {
        file_chain_range &r = s->ranges[i];
        if (fc->chain_reads && uint64_t(r.length) + 4 < bs) {
            if (s->count &&
                (uint64_t(s->req_len) + 8 > bs || uint64_t(s->reply_expect) + 4 + r.length > bs))
                rc = send_read_batch(fc, s);
            if (rc) break;
            if (s->count == 0) {
                mem_put_le64(s->req, 0, uint64_t(base));
                s->req_len = 8;
                s->first = i;
            }
            mem_put_le32(s->req + s->req_len, 0, uint32_t(r.offset));
            mem_put_le32(s->req + s->req_len + 4, 0, r.length);
            s->req_len += 8;
            s->reply_expect += 4 + r.length;
            s->count++;
        } else {
            rc = send_read_batch(fc, s);
            if (rc == 0) rc = read_pieces(fc, s, r);
        }
        if (rc == 0 && progress(fc, s)) {
            if (out) *out = s->pass_read;
            return 0;
        }
    }
    if (rc == 0) rc = send_read_batch(fc, s);
    if (out) *out = s->pass_read;
    if (rc) return fail(fc);
    progress(fc, s);
    return 0;
}

} // namespace

int32_t file_chain_cpread_buf(void *handle, const file_chain_ops *ops, const void *req,
                              uint32_t req_len, void *reply, uint32_t reply_size, errp *e)
{
    if (!ops || !ops->pread || !req || (!reply && reply_size)) {
        set_err(e, VERR_INVALID_PARAMETER, "no read operation or buffer");
        return -1;
    }
    return serve_read(handle, ops, false, static_cast<const uint8_t *>(req), req_len,
                      static_cast<uint8_t *>(reply), reply ? reply_size : 0, e);
}

int32_t file_chain_cpwrite_buf(void *handle, const file_chain_ops *ops, const void *req,
                               uint32_t req_len, void *reply, uint32_t reply_size, errp *e)
{
    if (!ops || !ops->pwrite || !req || (!reply && reply_size)) {
        set_err(e, VERR_INVALID_PARAMETER, "no write operation or buffer");
        return -1;
    }
    return serve_write(handle, ops, false, static_cast<const uint8_t *>(req), req_len,
                       static_cast<uint8_t *>(reply), reply ? reply_size : 0, e);
}

void rate_limit_init(rate_limit *r, int64_t bytes_per_second)
{
    PL_CHK_ASSERT_VOID(r != nullptr);
    r->limit = bytes_per_second;
    rate_limit_reset(r);
}

void rate_limit_reset(rate_limit *r)
{
    PL_CHK_ASSERT_VOID(r != nullptr);
    r->start = pl_clock_ms();
    r->bytes = 0;
}

void rate_limit_wait(rate_limit *r, uint64_t bytes)
{
    PL_CHK_ASSERT_VOID(r != nullptr);
    if (r->limit <= 0) return;
    r->bytes += bytes;
    const unsigned __int128 due = (unsigned __int128)r->bytes * 1000 / uint64_t(r->limit);
    const uint64_t elapsed = pl_clock_ms() - r->start;
    if (due > elapsed) pl_clock_sleep_us(uint64_t(due - elapsed) * 1000);
}

int32_t file_chain_sides_new(file_chain *fc)
{
    PL_CHK_ASSERT(fc != nullptr, -1);
    if (fc->block_size < FILE_CHAIN_MIN_BLOCK) {
        log_error("block_size=%u below %u\n", fc->block_size, FILE_CHAIN_MIN_BLOCK);
        return -1;
    }
    fc->a = new_side(fc->block_size);
    if (fc->a && fc->two_sides) fc->b = new_side(fc->block_size);
    if (!fc->a || (fc->two_sides && !fc->b)) {
        file_chain_sides_free(fc);
        return -1;
    }
    return 0;
}

void file_chain_sides_free(file_chain *fc)
{
    PL_CHK_ASSERT_VOID(fc != nullptr);
    for (file_chain_side **s : {&fc->a, &fc->b}) {
        if (!*s) continue;
        free_ranges(*s);
        os_free((*s)->req);
        os_free((*s)->reply);
        os_free(*s);
        *s = nullptr;
    }
}

void file_chain_begin(file_chain *fc)
{
    PL_CHK_ASSERT_VOID(fc != nullptr);
    fc->stop = 0;
    fc->error = 0;
    fc->pending_off = 0;
    fc->pending_len = 0;
    for (file_chain_side *s : {fc->a, fc->b}) {
        if (!s) continue;
        free_ranges(s);
        clear_batch(s);
        s->read_budget = s->read_requested = s->write_budget = s->write_requested = 0;
        s->bytes_read = s->bytes_written = s->pass_read = s->pass_written = 0;
    }
}

int32_t file_chain_add(file_chain *fc, int32_t offset, uint32_t length)
{
    PL_CHK_ASSERT(fc != nullptr && fc->a != nullptr, -1);
    if (length != 0 && fc->pending_len != 0 &&
        int64_t(offset) == int64_t(fc->pending_off) + fc->pending_len &&
        uint64_t(fc->pending_len) + length <= UINT32_MAX) {
        fc->pending_len += length;
        return 0;
    }
    if (fc->pending_len != 0) {
        if (push_range(fc->a, fc->pending_off, fc->pending_len) < 0 ||
            push_range(fc->b, fc->pending_off, fc->pending_len) < 0)
            return -1;
    }
    fc->pending_off = offset;
    fc->pending_len = length;
    if (length == 0) {
        for (file_chain_side *s : {fc->a, fc->b})
            if (s)
                std::stable_sort(s->ranges, s->ranges + s->nranges,
                                 [](const file_chain_range &x, const file_chain_range &y) {
                                     return x.length < y.length;
                                 });
    }
    return 0;
}

int32_t file_chain_pread(void *handle, file_chain *fc, int64_t base, uint64_t *out)
{
    PL_CHK_ASSERT(fc != nullptr && fc->a != nullptr, -1);
    return read_pass(handle, fc, fc->a, base, out);
}

int32_t file_chain_pread2(void *handle, file_chain *fc, int64_t base, uint64_t *out)
{
    PL_CHK_ASSERT(fc != nullptr, -1);
    file_chain_side *fctx = fc->b;
    PL_ASSERT(fctx != NULL);
    return read_pass(handle, fc, fctx, base, out);
}

int32_t file_chain_pwrite(void *handle, file_chain *fc, int64_t base, uint64_t *out)
{
    PL_CHK_ASSERT(fc != nullptr && fc->a != nullptr, -1);
    file_chain_side *s = fc->a;
    start_pass(fc, s, handle, base);
    const uint32_t bs = fc->block_size;
    int32_t rc = 0;
    for (uint32_t i = 0; i < s->nranges && rc == 0; ++i) {
        file_chain_range &r = s->ranges[i];
        const uint64_t amount = r.rlen;
        r.wlen = 0;
        // An entry needs 8 + amount bytes of request (and 8 more for the
        // base of a new batch) and 4 of reply.
        if (fc->chain_writes && amount + 12 < bs && amount + 16 <= bs) {
            if (s->count && uint64_t(s->req_len) + 8 + amount > bs) rc = send_write_batch(fc, s);
            if (rc) break;
            if (s->count == 0) {
                mem_put_le64(s->req, 0, uint64_t(base));
                s->req_len = 8;
                s->first = i;
            }
            mem_put_le32(s->req + s->req_len, 0, uint32_t(r.offset));
            mem_put_le32(s->req + s->req_len + 4, 0, uint32_t(amount));
            memcpy(s->req + s->req_len + 8, r.data, amount);
            s->req_len += 8 + uint32_t(amount);
            s->count++;
        } else {
            rc = send_write_batch(fc, s);
            if (rc == 0) rc = write_pieces(fc, s, r);
        }
        if (rc == 0 && progress(fc, s)) {
            if (out) *out = s->pass_written;
            return 0;
        }
    }
    if (rc == 0) rc = send_write_batch(fc, s);
    if (out) *out = s->pass_written;
    if (rc) return fail(fc);
    progress(fc, s);
    return 0;
}

int32_t file_chain_cmp(file_chain *fc, mem_diff_ctx *diff)
{
    PL_CHK_ASSERT(fc != nullptr && fc->a != nullptr && fc->b != nullptr && diff != nullptr, -1);
    auto by_offset = [](const file_chain_range &x, const file_chain_range &y) {
        return x.offset < y.offset;
    };
    file_chain_side *a = fc->a, *b = fc->b;
    std::stable_sort(a->ranges, a->ranges + a->nranges, by_offset);
    std::stable_sort(b->ranges, b->ranges + b->nranges, by_offset);
    int32_t first = 0;
    const uint32_t n = std::min(a->nranges, b->nranges);
    for (uint32_t i = 0; i < n; ++i) {
        const file_chain_range &ra = a->ranges[i], &rb = b->ranges[i];
        int64_t off = 0;
        entry_offset(a->base, ra.offset, 0, &off);
        const uint32_t common = std::min(ra.length, rb.rlen);
        int32_t rc = mem_diff_add(diff, uint64_t(off), ra.data, common, rb.data, common);
        if (rc == 0 && ra.length != rb.rlen) {
            // What B did not read back is different, whatever A holds there.
            const uint32_t missing = std::max(ra.length, rb.rlen) - common;
            if (diff->flags & MDIFF_BS_MODE) {
                rc = mem_diff_add_bs(diff, uint64_t(off) + common, missing);
            } else {
                diff->count += missing;
                diff->end = uint64_t(off) + ra.length;
            }
            if (rc == 0) rc = MDIFF_ST_LENGTH;
            mem_diff_set_status(diff, MDIFF_ST_LENGTH);
        }
        if (rc != 0 && first == 0) first = rc;
    }
    if (a->nranges != b->nranges && first == 0) first = MDIFF_ST_LENGTH;
    return first;
}

void file_chain_buf_dump(file_chain *fc, int32_t side)
{
    PL_CHK_ASSERT_VOID(fc != nullptr);
    file_chain_side *s = side ? fc->b : fc->a;
    if (!s) return;
    log_debug("[%d]===========================", side);
    for (uint32_t i = 0; i < s->nranges; ++i) {
        const file_chain_range &r = s->ranges[i];
        log_debug("off=%d len=%d rlen=%d wlen=%d", r.offset, int32_t(r.length), int32_t(r.rlen),
                  int32_t(r.wlen));
    }
    log_debug("===========================");
}

void file_chain_end(file_chain *fc)
{
    PL_CHK_ASSERT_VOID(fc != nullptr);
    free_ranges(fc->a);
    free_ranges(fc->b);
}
