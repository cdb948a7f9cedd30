// The read and pread requests, and the transfer-rate limiter.
#include "libyxd/server/qd_read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_local.h"
#include "libpack/msg/yx_frame.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// The limiter runs on libpal's clock source, which tests replace.
uint64_t now_us()
{
    return pl_clock_us();
}

void sleep_us(uint64_t us)
{
    pl_clock_sleep_us(us);
}

std::atomic<bool> g_zero_copy{true};
// vf_handle::zero_copy_fit of a local file that was cut under a reply.
constexpr int8_t ZC_CUT = -2;
std::atomic<uint64_t> g_zero_copy_replies{0};
std::atomic<uint64_t> g_tls_file_replies{0};
std::atomic<uint64_t> g_cut_replies{0};

// File systems whose regular files hold exactly their size in bytes and
// can be sent from the page cache (not proc, sysfs and the like, whose
// sizes are not what a read gives).
bool plain_fs(int fd)
{
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// A plain reply of a read whose length is known before the data is read: a
// local regular file, whose length gives what the read brings. The length
// is the handle's known one (vf_handle::known_size) while the range lies
// within it and the server cut no file since; otherwise it is asked anew.
// Its descriptor, the position read from and the bytes the read gives;
// false to read into the reply first.
bool known_length_source(vf_handle *h, int64_t offset, int32_t n, int *fd, int64_t *at,
                         int32_t *count)
{
    if (!g_zero_copy.load(std::memory_order_relaxed) || !h || n < QD_ZERO_COPY_MIN ||
        h->kind != VF_KIND_FILE || !h->file || h->file->ops != &os_local_file_ops)
        return false;
    int f = os_file_fd(h->file);
    if (f < 0 || h->zero_copy_fit < 0) return false;
    int64_t pos = offset >= 0 ? offset : static_cast<int64_t>(lseek(f, 0, SEEK_CUR));
    if (pos < 0) return false;
    // Taken before the length is asked: a cut counted meanwhile makes the
    // next reply ask again.
    const uint32_t cuts = vf_cut_count();
    if (h->zero_copy_fit == 0 || cuts != h->known_cuts || n > h->known_size - pos) {
        struct stat st;
        if (fstat(f, &st) != 0) return false;
        if (h->zero_copy_fit == 0) {
            int fl = fcntl(f, F_GETFL);
            h->zero_copy_fit = fl >= 0 && !(fl & O_DIRECT) && (fl & O_ACCMODE) != O_WRONLY &&
                                       S_ISREG(st.st_mode) && plain_fs(f)
                                   ? 1
                                   : -1;
            if (h->zero_copy_fit < 0) return false;
        }
        h->known_size = st.st_size;
        h->known_cuts = cuts;
    }
    if (pos >= h->known_size) return false;
    int64_t left = h->known_size - pos;
    *fd = f;
    *at = pos;
    *count = left < n ? static_cast<int32_t>(left) : n;
    g_zero_copy_replies.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Sends the reply whose data field (field, the last of the reply, reserved
// empty) holds the range of fd from pos, count bytes sized by the file's
// known length (known_length_source). The data never enters the reply
// buffer, which keeps no room for it: the head is the buffer's message as it
// reads with the data in place (blobmsg_head_with_value), and the data goes
// from the page cache, whatever the file holds as it goes. A file that ends
// before the range does (another writer shrank it, before the reply or under
// it) makes the send come back short, and leaves the frame unfinished:
// nothing honest completes it, the connection ends, and a client that
// resumes gets the reply read again (srv_read_redo). A large reply, which is
// on the way for a while, also holds its last byte back until the file is
// seen to still hold the whole range (a cut zeroes the rest of a page that
// may still be on the way; later pages are gone); a small one goes in two
// calls, its head and its data, as fast as a reply from the page cache can.
// 0; 1 when the frame did not go out whole (the session then ends), with
// *shrank set when the file shrank under it.
int32_t send_reply_from_file(qd_ctx *ctx, const blob_attr *field, int fd, int64_t pos, size_t count,
                             bool *shrank)
{
    qd_trace_write(ctx);
    ctx->reply_count++;
    *shrank = false;
    // The fields of a read reply before its data: errno, an empty errno_str,
    // len and flags.
    uint8_t head_buf[YX_FRAME_ROOT_WORD + 128];
    uint8_t *p = head_buf;
    size_t at = blobmsg_head_with_value(&ctx->reply, field, count, p + YX_FRAME_ROOT_WORD,
                                        sizeof head_buf - YX_FRAME_ROOT_WORD);
    if (at == 0) {
        log_error("reply head of %zu bytes at %lld not built", count, static_cast<long long>(pos));
        ctx->send_failed = true;
        return 1;
    }
    yx_frame_put_prefix(p, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
    static const uint8_t padding[4] = {};
    size_t tail = ((count + 3) & ~size_t(3)) - count;
    // The byte held back: the last of the padding, else the data's last.
    const bool checked = count >= QD_REPLY_CHECKED_MIN;
    size_t held = !checked || tail || count == 0 ? 0 : 1;
    // On plain TCP the head waits for the data to fill whole segments; under
    // TLS it is a record of its own.
    int32_t head =
        ctx->nc.ssl ? net_write(&ctx->nc, p, at + 4) : net_sock_write_more(&ctx->nc, p, at + 4);
    bool whole = head == static_cast<int32_t>(at + 4);
    const char *what = "net_write";
    if (whole) {
        what = "sendfile";
        whole = net_sock_sendfile(&ctx->nc, fd, pos, count - held) ==
                static_cast<int32_t>(count - held);
        if (whole && checked) {
            struct stat now;
            *shrank = fstat(fd, &now) != 0 || now.st_size < pos + static_cast<int64_t>(count);
            whole = !*shrank;
        }
        if (whole && held)
            whole = net_sock_sendfile(&ctx->nc, fd, pos + static_cast<int64_t>(count - 1), 1) == 1;
        // The file ended before the range did.
        if (!whole && ctx->nc.err.code == VERR_EOF) *shrank = true;
    }
    if (whole && tail) {
        what = "net_write";
        whole = net_write(&ctx->nc, padding, tail) == static_cast<int32_t>(tail);
    }
    if (whole) return 0;
    if (*shrank)
        log_warn("reply of %zu bytes at %lld not finished: the file shrank while it was sent",
                 count, static_cast<long long>(pos));
    else
        log_error("%s data len=%d error: [%s]", what, static_cast<int32_t>(at + count + tail + 4),
                  net_errstr(&ctx->nc));
    ctx->send_failed = true;
    return 1;
}

// A read of a file that another writer cuts may come back whole with
// zeros past the cut: the kernel sizes a read by the file's length before
// it copies the page-cache blocks, and a cut meanwhile zeroes the rest of
// its block in place. Of got bytes read at pos, those the file still holds
// just after (all of them while it holds the range).
int32_t held_after_read(int fd, int64_t pos, int32_t got)
{
    struct stat st;
    if (got <= 0 || fstat(fd, &st) != 0 || st.st_size >= pos + got) return got;
    return st.st_size > pos ? static_cast<int32_t>(st.st_size - pos) : 0;
}

// The data of a sliced reply, read as it is sent. A slice that reads short
// means the file shrank after the reply was sized.
struct slice_source {
    vf_handle *h;
    int64_t offset; // < 0: from the file's position
    bool short_read = false;
};

int32_t fill_slice(void *user, void *dst, size_t done, size_t len)
{
    auto *src = static_cast<slice_source *>(user);
    int32_t got =
        src->offset >= 0
            ? vf_pread(src->h, dst, static_cast<uint32_t>(len), src->offset + static_cast<int64_t>(done))
            : vf_read(src->h, dst, static_cast<uint32_t>(len));
    if (got > 0 && src->offset >= 0)
        got = held_after_read(os_file_fd(src->h->file), src->offset + static_cast<int64_t>(done),
                              got);
    if (got != static_cast<int32_t>(len)) src->short_read = true;
    return got;
}

bool stop_requested(const qd_ctx *ctx)
{
    return pl_atomic_load(ctx->nc.req_stop) != 0;
}

// The reply of a refused or failed read: no data.
int32_t error_reply(qd_ctx *ctx, int32_t eno, const char *text)
{
    if (srv_reply_reset(ctx, eno, text) < 0 || blobmsg_add_u32(&ctx->reply, "len", 0) < 0 ||
        blobmsg_add_u32(&ctx->reply, "flags", 0) < 0 ||
        !blobmsg_alloc_binary(&ctx->reply, "data", 0)) {
        log_error("blobmsg_alloc_binary_buffer failed");
        return -1;
    }
    return 0;
}

// A plain reply (errno 0, len, flags, data) whose data `read`(dst) puts in
// place, at most n bytes; a failed read (< 0) sends what `fail` leaves in
// *e instead, with no data. The bytes read (0 after a failure), or -1 when
// no reply could be built.
template <typename Read, typename Fail>
int32_t plain_reply(qd_ctx *ctx, int32_t n, errp *e, Read read, Fail fail)
{
    uint32_t len_off = 0;
    void *lv = nullptr;
    void *data = nullptr;
    blob_attr *da = nullptr;
    if (srv_reply_reset(ctx, 0, "") == 0 &&
        blobmsg_new(&ctx->reply, BLOBMSG_TYPE_INT32, "len", 4, &lv) &&
        blobmsg_add_u32(&ctx->reply, "flags", 0) == 0) {
        len_off = static_cast<uint32_t>(static_cast<uint8_t *>(lv) -
                                        static_cast<uint8_t *>(ctx->reply.buf));
        da = blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(n), &data);
    }
    if (!da) {
        log_error("blobmsg_alloc_binary_buffer failed");
        return -1;
    }
    int32_t r = read(data);
    if (r < 0) {
        fail();
        return error_reply(ctx, e->code, e->msg) < 0 ? -1 : 0;
    }
    mem_put_be32(ctx->reply.buf, len_off, static_cast<uint32_t>(r));
    blobmsg_fix_binary_len(&ctx->reply, da, static_cast<size_t>(r));
    return r;
}

// Up to len bytes of a descriptor at pos, fewer only at its end; -1 on an
// error (errno set).
int32_t pread_whole(int fd, void *dst, int32_t len, int64_t pos)
{
    int32_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(dst) + done, static_cast<size_t>(len - done),
                          static_cast<off_t>(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<int32_t>(r);
    }
    return done;
}

int32_t read_imp(qd_ctx *ctx, bool with_offset, const char *func)
{
    static const blobmsg_policy pol_read[] = {{"fd", BLOBMSG_TYPE_INT64},
                                              {"len", BLOBMSG_TYPE_INT32}};
    static const blobmsg_policy pol_pread[] = {{"fd", BLOBMSG_TYPE_INT64},
                                               {"len", BLOBMSG_TYPE_INT32},
                                               {"offset", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[3];
    int32_t pr = with_offset ? qd_req_parse(ctx, pol_pread, 3, tb) : qd_req_parse(ctx, pol_read, 2, tb);
    if (pr < 0) {
        log_error("blobmsg_parse failed");
        return pr;
    }
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t n = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    int64_t offset = with_offset ? static_cast<int64_t>(blobmsg_get_u64(tb[2])) : -1;
    zcomp *pk = &ctx->pack;
    if (!pk->inst) {
        log_error("qdcomp_pack failed");
        return -1;
    }
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    int32_t r = 0;
    int64_t p = 0;
    int zc_fd = -1;
    int64_t zc_pos = 0;
    void *zc_data = nullptr;
    blob_attr *zc_field = nullptr;
    bool from_file = false;
    if (n < 0 || n > QD_RW_MAX || (with_offset && offset < 0)) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        if (error_reply(ctx, e.code, e.msg) < 0) return -1;
    } else if (zcomp_inst_id(pk->inst) == 0 &&
               known_length_source(h, with_offset ? offset : -1, n, &zc_fd, &zc_pos, &r)) {
        // Plain bytes of a local file: the reply's head is built here, sized
        // by the file's known length; on plain TCP or under the kernel's
        // TLS its data goes from the page cache to the socket when the reply
        // is sent (send_reply_from_file), elsewhere it is read slice by slice
        // as the reply goes out.
        // Sent from the page cache, the data takes no room in the reply
        // buffer (which would grow to the largest read and be written over
        // as it grows); read slice by slice, it passes through its room.
        zc_data = nullptr;
        from_file = net_sock_can_sendfile(&ctx->nc);
        if (srv_reply_reset(ctx, 0, "") < 0 ||
            blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(r)) < 0 ||
            blobmsg_add_u32(&ctx->reply, "flags", 0) < 0 ||
            !(zc_field = blobmsg_alloc_binary_buffer(
                  &ctx->reply, "data", from_file ? 0 : static_cast<size_t>(r), &zc_data))) {
            log_error("blobmsg_alloc_binary_buffer failed");
            return -1;
        }
        p = r;
        // The data never enters the reply buffer: should this reply go out
        // once more (a resumed session fetching it), it is read again from
        // where it came.
        ctx->redo = {true, !with_offset, zc_fd, r, zc_pos};
    } else if (zcomp_inst_id(pk->inst) == 0) {
        // Plain bytes: read straight into the reply's data field.
        r = plain_reply(
            ctx, n, &e,
            [&](void *data) {
                int32_t got = h ? (with_offset ? vf_pread(h, data, static_cast<uint32_t>(n), offset)
                                               : vf_read(h, data, static_cast<uint32_t>(n)))
                                : -1;
                // A handle whose file was cut under a reply is read with the
                // same care from then on.
                if (h && with_offset && h->zero_copy_fit == ZC_CUT)
                    got = held_after_read(os_file_fd(h->file), offset, got);
                return got;
            },
            [&] { vf_vperror(h, &e); });
        if (r < 0) return -1;
        p = r;
    } else {
        void *work = zcomp_alloc_align_pagesize(pk, n);
        if (!work) {
            log_error("qdcomp_alloc_align_pagesize len=%u failed", static_cast<uint32_t>(n));
            return -1;
        }
        r = h ? (with_offset ? vf_pread(h, work, static_cast<uint32_t>(n), offset)
                             : vf_read(h, work, static_cast<uint32_t>(n)))
              : -1;
        if (r < 0) {
            vf_vperror(h, &e);
            r = 0;
        }
        int64_t bound = zcomp_bound(r);
        void *data = nullptr;
        blob_attr *da = nullptr;
        if (srv_reply_reset(ctx, e.code, e.code ? e.msg : "") == 0 &&
            blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(r)) == 0 &&
            blobmsg_add_u32(&ctx->reply, "flags", 0) == 0)
            da = blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(bound), &data);
        if (!da) {
            log_error("blobmsg_alloc_binary_buffer failed");
            return -1;
        }
        // Nothing read travels as empty data, whatever the codec.
        int32_t c = r == 0 ? 0
                           : zcomp_compress(pk, work, static_cast<size_t>(r), data,
                                            static_cast<size_t>(bound));
        if (c < 0) {
            log_error("qdcomp_pack failed");
            return -1;
        }
        p = c;
        blobmsg_fix_binary_len(&ctx->reply, da, static_cast<size_t>(c));
    }
    if (qd_trace_begin(ctx, func, qd_trace_kind::normal, e.code)) {
        char off[40] = "";
        if (with_offset) snprintf(off, sizeof off, "offset=%lli ", static_cast<long long>(offset));
        qd_trace_head(ctx, "[%s] fd=0x%zx %slen=%d r_len=%d p_len=%d ", vf_get_name(h),
                      static_cast<size_t>(fd), off, n, r, static_cast<int32_t>(p));
        qd_trace_tail(ctx, " eno=%d [%s]", e.code, e.code ? e.msg : "");
    }
    int32_t s;
    if (!zc_field) {
        s = srv_send_reply(ctx);
    } else {
        bool shrank = false;
        if (from_file) {
            if (ctx->nc.ssl) g_tls_file_replies.fetch_add(1, std::memory_order_relaxed);
            s = send_reply_from_file(ctx, zc_field, zc_fd, zc_pos, static_cast<size_t>(r), &shrank);
            if (s == 0 && !with_offset) lseek(zc_fd, static_cast<off_t>(zc_pos + r), SEEK_SET);
        } else {
            // Read from the position the reply was sized at: a read of the
            // file's position moves it as it goes.
            slice_source src{h, with_offset ? offset : -1};
            s = srv_send_reply_sliced(ctx, zc_data, static_cast<size_t>(r), QD_REPLY_SLICE,
                                      fill_slice, &src);
            shrank = src.short_read;
            if (shrank)
                log_warn("reply of %d bytes at %lld not finished: the file shrank while it was sent",
                         r, static_cast<long long>(zc_pos));
        }
        if (shrank) {
            // Another writer cuts the file: later replies of this handle are
            // read before they are sized.
            g_cut_replies.fetch_add(1, std::memory_order_relaxed);
            h->zero_copy_fit = ZC_CUT;
        }
    }
    if (p != 0 && s == 0) srv_rate_limit(ctx, static_cast<uint64_t>(p), 1);
    return s;
}

} // namespace

bool qd_read_set_zero_copy(bool on)
{
    return g_zero_copy.exchange(on);
}

uint64_t qd_read_zero_copy_replies()
{
    return g_zero_copy_replies.load(std::memory_order_relaxed);
}

uint64_t qd_read_tls_file_replies()
{
    return g_tls_file_replies.load(std::memory_order_relaxed);
}

uint64_t qd_read_cut_replies()
{
    return g_cut_replies.load(std::memory_order_relaxed);
}

int32_t srv_read_redo(qd_ctx *ctx)
{
    if (!ctx->redo.on) return 0;
    qd_read_redo rd = ctx->redo;
    ctx->redo.on = false;
    errp e;
    errp_reset(&e);
    int32_t r = plain_reply(
        ctx, rd.len, &e,
        [&](void *data) {
            return held_after_read(rd.fd, rd.pos, pread_whole(rd.fd, data, rd.len, rd.pos));
        },
        [&] { ERRP_SET(&e, VERR_IO_ERROR, "%s", strerror(errno)); });
    // A cut reply may have left the position short of its end; a read
    // made again leaves it where a whole one does.
    if (rd.moves && r >= 0) lseek(rd.fd, static_cast<off_t>(rd.pos + r), SEEK_SET);
    if (r != rd.len)
        log_warn("reply of %d bytes at %lld read again: r_len=%d eno=%d", rd.len,
                 static_cast<long long>(rd.pos), r, e.code);
    return r < 0 ? -1 : 0;
}

uint64_t srv_rate_limit(qd_ctx *ctx, uint64_t bytes, int32_t direction)
{
    ctx_touch(ctx);
    uint64_t now = now_us();
    uint64_t mark = ctx->rate_mark;
    ctx->rate_mark = now;
    // The first transfer of a session has nothing to measure against.
    if (mark == 0 || now <= mark) return 0;
    uint64_t limit = 0;
    if (ctx->rights) limit = direction ? ctx->rights->upload_max_rate : ctx->rights->download_max_rate;
    if (limit == 0) return 0;
    uint64_t elapsed = now - mark;
    unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 1000000u / elapsed;
    if (rate < limit) return 0;
    unsigned __int128 q = rate / limit;
    unsigned __int128 want128 = static_cast<unsigned __int128>(elapsed) * (q - 1);
    // A day is the most one transfer ever waits.
    uint64_t want = want128 > 86400000000ull ? 86400000000ull : static_cast<uint64_t>(want128);
    uint64_t slept = 0;
    while (slept < want && !stop_requested(ctx)) {
        uint64_t step = want - slept < QD_RATE_SLICE_US ? want - slept : QD_RATE_SLICE_US;
        sleep_us(step);
        slept += step;
    }
    ctx->rate_mark = now_us();
    if (ctx->rate_mark == 0) ctx->rate_mark = 1;
    return slept;
}

int32_t srv_read(qd_ctx *ctx)
{
    return read_imp(ctx, false, "srv_read");
}

int32_t srv_pread(qd_ctx *ctx)
{
    return read_imp(ctx, true, "srv_pread");
}
