// The read and pread requests, and the transfer-rate limiter.
//
// A read reply is "errno", "errno_str", "len" (the plain bytes read),
// "flags" (0) and "data"; reply_head builds it for every way its data comes:
// - packed by the session's codec: read into the packer's work buffer and
//   packed into the reply (packed_reply);
// - plain, in the way qd_read_way picks (qd_read.h): read whole into the
//   reply (read_whole), read in slices as it goes out (slices_length,
//   send_slices), or sent from the page cache without a copy under the
//   handle's read lease (zero_copy_length, send_zero_copy).
#include "libyxd/server/qd_read.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_pread_exact.h"
#include "libpack/msg/yx_frame.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_lease.h"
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

std::atomic<bool> g_from_file{true};
std::atomic<uint64_t> g_file_replies{0};
std::atomic<uint64_t> g_zero_copy_replies{0};
std::atomic<uint64_t> g_tls_file_replies{0};
std::atomic<uint64_t> g_cut_replies{0};
std::atomic<uint64_t> g_lease_reads{0};


bool stop_requested(const qd_ctx *ctx)
{
    return pl_atomic_load(ctx->nc.req_stop) != 0;
}

// ---- the reply ----

// A read reply being built: its data field, the room for its data and
// where the value of "len" lies in the reply buffer.
struct read_reply {
    blob_attr *field = nullptr;
    void *data = nullptr;
    size_t len_at = 0;
};

// Resets the reply to errno, errno_str, len, flags (0) and data, the data
// reserved at room bytes to be filled in place. False (logged) without
// memory.
bool reply_head(qd_ctx *ctx, int32_t eno, const char *text, int32_t len, size_t room,
                read_reply *rr)
{
    void *lv = nullptr;
    *rr = read_reply{};
    if (srv_reply_reset(ctx, eno, text) == 0 &&
        blobmsg_new(&ctx->reply, BLOBMSG_TYPE_INT32, "len", 4, &lv)) {
        rr->len_at = static_cast<size_t>(static_cast<uint8_t *>(lv) -
                                         static_cast<uint8_t *>(ctx->reply.buf));
        if (blobmsg_add_u32(&ctx->reply, "flags", 0) == 0)
            rr->field = blobmsg_alloc_binary_buffer(&ctx->reply, "data", room, &rr->data);
    }
    if (!rr->field) {
        log_error("blobmsg_alloc_binary_buffer failed");
        return false;
    }
    mem_put_be32(ctx->reply.buf, rr->len_at, static_cast<uint32_t>(len));
    return true;
}

// The reply's "len", and the bytes its data holds after all (at most its room).
void reply_fix(qd_ctx *ctx, const read_reply &rr, int32_t len, size_t data_len)
{
    mem_put_be32(ctx->reply.buf, rr.len_at, static_cast<uint32_t>(len));
    blobmsg_fix_binary_len(&ctx->reply, rr.field, data_len);
}

// ---- reads into memory ----

// Up to len bytes of a descriptor at pos, fewer only at its end; -1 on an
// error (errno set).
int32_t pread_whole(int fd, void *dst, size_t len, int64_t pos)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(dst) + done, len - done,
                          static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int32_t>(done);
}

// A read of a file that another writer cuts may come back with zeros the
// file never held there: the kernel sizes a read by the file's length
// before it copies the page-cache blocks, and a cut meanwhile zeroes the
// rest of its block in place. Under the handle's read lease, held with no
// break begun from before the read to after it, no one writes or cuts the
// file: a plain read proves itself. Else os_pread_exact proves every byte
// it answers (see there), and fails with EAGAIN only for a range with
// zeros that changes under every try. Up to n bytes at pos of h's fd (h
// may be NULL); -1 with errno on a failure.
int32_t read_held(vf_handle *h, int fd, void *dst, size_t n, int64_t pos)
{
    const uint64_t mark = qd_lease_mark(h);
    if (mark) {
        const int32_t got = pread_whole(fd, dst, n, pos);
        if (got >= 0 && qd_lease_held_since(h, mark)) {
            g_lease_reads.fetch_add(1, std::memory_order_relaxed);
            return got;
        }
    }
    return static_cast<int32_t>(os_pread_exact(fd, dst, n, pos, nullptr));
}

// n bytes of the handle at offset (< 0: from its position); -1 on a failure
// (the cause in the handle). checked: the handle is a local file's, read as
// read_held reads (from its position: at it, which then moves past the
// bytes kept).
int32_t handle_read(vf_handle *h, void *dst, size_t n, int64_t offset, bool checked)
{
    if (!h) return -1;
    if (!checked)
        return offset >= 0 ? vf_pread(h, dst, static_cast<uint32_t>(n), offset)
                           : vf_read(h, dst, static_cast<uint32_t>(n));
    const int fd = os_file_fd(h->file);
    const int64_t pos = offset >= 0 ? offset : static_cast<int64_t>(lseek(fd, 0, SEEK_CUR));
    if (pos < 0) return vf_read(h, dst, static_cast<uint32_t>(n));
    const int32_t got = read_held(h, fd, dst, n, pos);
    if (got < 0) {
        vf_fail_errno(h, "vf_pread");
        return -1;
    }
    if (offset < 0 && got > 0) lseek(fd, static_cast<off_t>(pos + got), SEEK_SET);
    return got;
}

// A plain reply whose data `read`(dst) puts in place, at most n bytes; a
// failed read (< 0) answers what `fail` leaves in *e instead, with no data.
// The bytes read (0 after a failure), or -1 when no reply could be built.
template <typename Read, typename Fail>
int32_t plain_reply(qd_ctx *ctx, int32_t n, errp *e, Read read, Fail fail)
{
    read_reply rr;
    if (!reply_head(ctx, 0, "", 0, static_cast<size_t>(n), &rr)) return -1;
    int32_t r = read(rr.data);
    if (r < 0) {
        fail();
        return reply_head(ctx, e->code, e->msg, 0, 0, &rr) ? 0 : -1;
    }
    reply_fix(ctx, rr, r, static_cast<size_t>(r));
    return r;
}

bool local_file(vf_handle *h);

// A reply whose data the session's codec packs, read into the packer's
// work buffer first. The bytes read (0 after a failed read, its cause in
// e), or -1 when no reply could be built; *packed gets the packed length.
int32_t packed_reply(qd_ctx *ctx, vf_handle *h, int32_t n, int64_t offset, errp *e, int64_t *packed)
{
    zcomp *pk = &ctx->pack;
    void *work = zcomp_alloc_align_pagesize(pk, n);
    if (!work) {
        log_error("qdcomp_alloc_align_pagesize len=%u failed", static_cast<uint32_t>(n));
        return -1;
    }
    int32_t r = handle_read(h, work, static_cast<size_t>(n), offset, local_file(h));
    if (r < 0) {
        vf_vperror(h, e);
        r = 0;
    }
    int64_t bound = zcomp_bound(r);
    read_reply rr;
    if (!reply_head(ctx, e->code, e->code ? e->msg : "", r, static_cast<size_t>(bound), &rr))
        return -1;
    // Nothing read travels as empty data, whatever the codec.
    int32_t c = r == 0 ? 0
                       : zcomp_compress(pk, work, static_cast<size_t>(r), rr.data,
                                        static_cast<size_t>(bound));
    if (c < 0) {
        log_error("qdcomp_pack failed");
        return -1;
    }
    blobmsg_fix_binary_len(&ctx->reply, rr.field, static_cast<size_t>(c));
    *packed = c;
    return r;
}

// ---- replies sent from the file ----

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

// What the handle's file is for its plain replies, learned at its first
// large one (see vf_from_file).
vf_from_file learn_file(vf_handle *h)
{
    if (!h || h->kind != VF_KIND_FILE || !h->file || h->file->ops != &os_local_file_ops)
        return VF_FROM_FILE_UNFIT;
    if (h->from_file != VF_FROM_FILE_UNKNOWN) return h->from_file;
    const int f = os_file_fd(h->file);
    struct stat st;
    const int fl = f >= 0 ? fcntl(f, F_GETFL) : -1;
    if (fl < 0 || (fl & O_DIRECT) || (fl & O_ACCMODE) == O_WRONLY || fstat(f, &st) != 0 ||
        !S_ISREG(st.st_mode) || !plain_fs(f))
        h->from_file = VF_FROM_FILE_UNFIT;
    else
        h->from_file = (fl & O_ACCMODE) == O_RDONLY ? VF_FROM_FILE_READ_ONLY : VF_FROM_FILE_FIT;
    return h->from_file;
}

// Whether a read of the handle is read as read_held reads: a local regular
// file's.
bool local_file(vf_handle *h)
{
    const vf_from_file ff = learn_file(h);
    return ff == VF_FROM_FILE_FIT || ff == VF_FROM_FILE_READ_ONLY || ff == VF_FROM_FILE_CUT;
}

// A plain reply of a local regular file whose data goes from the file.
struct file_reply {
    vf_handle *h = nullptr;
    int fd = -1;
    int64_t offset = -1; // as asked (< 0: from the file's position)
    int64_t pos = 0;     // where the data begins
    int64_t size = 0;    // zero_copy: the file's length, fixed while the lease holds
    qd_reply_way way = qd_reply_way::read_whole;
    int32_t count = 0;     // bytes of the range the file holds: the reply's "len"
    bool in_place = false; // slices: the whole data is in the reply already
    bool leased = false;   // zero_copy: qd_lease_sent is owed
    read_reply rr;         // the reply being built
};

// Asks for the handle's read lease for a reply without a copy; true when
// held (then fr->size is the file's length, fixed while it holds, and
// qd_lease_sent is owed).
bool take_lease(qd_ctx *ctx, file_reply *fr)
{
    qd_read_conn &rc = ctx->read_conn;
    if (!rc.looked) {
        if (net_sock_ends_of(&ctx->nc, &rc.ends) == 0)
            rc.lease_conn = qd_lease_conn_new(net_sock_fd(&ctx->nc));
        rc.looked = true;
    }
    bool slow = false;
    fr->leased = qd_lease_begin(fr->h, rc.ends, rc.lease_conn, ctx->user, &fr->size, &slow);
    if (slow) rc.slow = true;
    return fr->leased;
}

// The way of a plain reply of n bytes at offset (< 0: the file's position)
// as qd_read_way picks it, and where its data begins (into *fr).
qd_reply_way plain_way(qd_ctx *ctx, vf_handle *h, int64_t offset, int32_t n, file_reply *fr)
{
    // Below QD_FROM_FILE_MIN qd_read_way reads a reply whole: the looks at
    // the file are spared.
    if (!g_from_file.load(std::memory_order_relaxed) || n < QD_FROM_FILE_MIN)
        return qd_reply_way::read_whole;
    const vf_from_file ff = learn_file(h);
    qd_reply_facts facts{};
    facts.len = n;
    facts.local_file = ff == VF_FROM_FILE_FIT || ff == VF_FROM_FILE_READ_ONLY;
    if (facts.local_file) {
        fr->h = h;
        fr->fd = os_file_fd(h->file);
        fr->offset = offset;
        fr->pos = offset >= 0 ? offset : static_cast<int64_t>(lseek(fr->fd, 0, SEEK_CUR));
        facts.local_file = fr->pos >= 0;
    }
    facts.read_only = ff == VF_FROM_FILE_READ_ONLY;
    facts.sendfile = net_sock_can_sendfile(&ctx->nc);
    facts.far_end = offset >= 0 && offset > INT64_MAX - n;
    facts.slow_client = ctx->read_conn.slow;
    facts.pace = ctx->read_conn.pace;
    return qd_read_way(facts, [ctx, fr] { return take_lease(ctx, fr); });
}

// Sizes a reply sent without a copy under the lease take_lease took and
// builds it: count is what the file holds of the range. 1; -1 when no reply
// could be built (the lease is then done with).
int32_t zero_copy_length(qd_ctx *ctx, file_reply *fr, int32_t n)
{
    const int64_t left = fr->size > fr->pos ? fr->size - fr->pos : 0;
    fr->count = left < n ? static_cast<int32_t>(left) : n;
    // The data takes no room in the reply buffer (which would grow to the
    // largest read and be written over as it grows): the head is built as
    // the message reads with the data in place.
    if (reply_head(ctx, 0, "", fr->count, 0, &fr->rr)) return 1;
    qd_lease_sent(fr->h);
    fr->leased = false;
    return -1;
}

// Sizes a sliced reply by its first slice, read before the head (a reply of
// one slice is then whole), and the file's length just after. A failed read
// answers its error in place, with no data. 1; -1 when no reply could be
// built.
int32_t slices_length(qd_ctx *ctx, file_reply *fr, int32_t n, errp *e)
{
    if (!reply_head(ctx, 0, "", 0, static_cast<size_t>(n), &fr->rr)) return -1;
    const int32_t first =
        n < static_cast<int32_t>(QD_REPLY_SLICE) ? n : static_cast<int32_t>(QD_REPLY_SLICE);
    int32_t got = handle_read(fr->h, fr->rr.data, static_cast<size_t>(first), fr->offset, true);
    if (got < 0) {
        vf_vperror(fr->h, e);
        fr->count = 0;
        fr->in_place = true;
        return reply_head(ctx, e->code, e->msg, 0, 0, &fr->rr) ? 1 : -1;
    }
    struct stat st;
    int64_t left = fstat(fr->fd, &st) != 0 ? got
                   : st.st_size > fr->pos  ? st.st_size - fr->pos
                                           : 0;
    int32_t holds = left < n ? static_cast<int32_t>(left) : n;
    fr->count = got < first && got < holds ? got : holds;
    fr->in_place = fr->count <= first;
    reply_fix(ctx, fr->rr, fr->count, static_cast<size_t>(fr->count));
    return 1;
}

// Sends the reply's head (the reply buffer's message as it reads with the
// data in place, blobmsg_head_with_value) ahead of its data, which the
// caller sends. True when it went out whole.
bool send_head(qd_ctx *ctx, const file_reply &fr)
{
    uint8_t head[YX_FRAME_ROOT_WORD + 128];
    size_t at =
        blobmsg_head_with_value(&ctx->reply, fr.rr.field, static_cast<size_t>(fr.count),
                                head + YX_FRAME_ROOT_WORD, sizeof head - YX_FRAME_ROOT_WORD);
    if (at == 0) {
        log_error("reply head of %d bytes at %lld not built", fr.count,
                  static_cast<long long>(fr.pos));
        return false;
    }
    yx_frame_put_prefix(head, YX_FRAME_REPLY_VERSION, YX_FRAME_REPLY_CODE);
    const size_t len = at + YX_FRAME_ROOT_WORD;
    // On plain TCP the head waits for the data to fill whole segments (a
    // head without data goes at once); under TLS it is a record of its own.
    int32_t w = ctx->nc.ssl || fr.count == 0 ? net_write(&ctx->nc, head, len)
                                             : net_sock_write_more(&ctx->nc, head, len);
    if (w == static_cast<int32_t>(len)) return true;
    log_error("net_write head len=%d error: [%s]", static_cast<int32_t>(len), net_errstr(&ctx->nc));
    return false;
}

// The reply's data does not stay in the reply buffer: should it go out
// once more (a resumed session fetching it), it is read again from where
// it came.
void note_redo(qd_ctx *ctx, const file_reply &fr)
{
    g_file_replies.fetch_add(1, std::memory_order_relaxed);
    ctx->redo = {true, fr.offset < 0, fr.fd, fr.count, fr.pos};
}

// Sends a reply sized by zero_copy_length: its head, then its data from the
// page cache by sendfile (the lease keeps the file as it is), then the
// padding. 0; 1 when the frame did not go out whole (the session then ends).
int32_t send_zero_copy(qd_ctx *ctx, file_reply *fr)
{
    note_redo(ctx, *fr);
    g_zero_copy_replies.fetch_add(1, std::memory_order_relaxed);
    if (ctx->nc.ssl) g_tls_file_replies.fetch_add(1, std::memory_order_relaxed);
    qd_trace_write(ctx);
    ctx->reply_count++;
    static const uint8_t padding[4] = {};
    const size_t count = static_cast<size_t>(fr->count);
    const size_t tail = ((count + 3) & ~size_t(3)) - count;
    bool whole = send_head(ctx, *fr);
    const char *what = "sendfile";
    if (whole && count)
        whole = net_sock_sendfile(&ctx->nc, fr->fd, fr->pos, count) == static_cast<int32_t>(count);
    qd_lease_sent(fr->h);
    fr->leased = false;
    if (whole && tail) {
        what = "net_write";
        whole = net_write(&ctx->nc, padding, tail) == static_cast<int32_t>(tail);
    }
    if (whole) return 0;
    log_error("%s data len=%zu error: [%s]", what, count + tail, net_errstr(&ctx->nc));
    ctx->send_failed = true;
    return 1;
}

// The data of a sliced reply, read as it is sent (slice 0 is in place).
int32_t fill_slice(void *user, void *dst, size_t done, size_t len)
{
    auto *fr = static_cast<file_reply *>(user);
    if (done == 0) return static_cast<int32_t>(len);
    int64_t at = fr->offset >= 0 ? fr->offset + static_cast<int64_t>(done) : -1;
    return handle_read(fr->h, dst, len, at, true);
}

// Sends a reply sized by slices_length. 0; 1 when the frame did not go out
// whole (the session then ends), with *cut set when the file was cut under
// the data on its way.
int32_t send_slices(qd_ctx *ctx, file_reply *fr, bool *cut)
{
    *cut = false;
    if (fr->in_place) return srv_send_reply(ctx);
    note_redo(ctx, *fr);
    int32_t s = srv_send_reply_sliced(ctx, fr->rr.data, static_cast<size_t>(fr->count),
                                      QD_REPLY_SLICE, fill_slice, fr);
    struct stat st;
    *cut = s != 0 && (fstat(fr->fd, &st) != 0 || st.st_size < fr->pos + fr->count);
    return s;
}

// A plain reply read whole into the reply buffer. The bytes read, or -1.
int32_t read_whole(qd_ctx *ctx, vf_handle *h, int32_t n, int64_t offset, errp *e)
{
    return plain_reply(
        ctx, n, e,
        [&](void *data) {
            return handle_read(h, data, static_cast<size_t>(n), offset, local_file(h));
        },
        [&] { vf_vperror(h, e); });
}

// The monotonic clock of the pace (read without a system call).
uint64_t steady_us()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A read request came: the client has read the last plain reply (unless it
// sent this one ahead), so the time since it went out bounds its pace.
void learn_pace(qd_read_conn *rc)
{
    if (rc->sent_us == 0) return;
    const uint64_t took = steady_us() - rc->sent_us;
    rc->pace = static_cast<uint64_t>(rc->sent_len) * 1000000u / (took > 0 ? took : 1);
    rc->sent_us = 0;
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
    if (!ctx->pack.inst) {
        log_error("qdcomp_pack failed");
        return -1;
    }
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    const bool plain = zcomp_inst_id(ctx->pack.inst) == 0;
    if (plain) learn_pace(&ctx->read_conn);
    int32_t r = 0; // plain bytes read
    int64_t p = 0; // bytes of data sent
    file_reply fr;
    if (n < 0 || n > QD_RW_MAX || (with_offset && offset < 0)) {
        ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        read_reply rr;
        if (!reply_head(ctx, e.code, e.msg, 0, 0, &rr)) return -1;
    } else if (zcomp_inst_id(ctx->pack.inst) != 0) {
        r = packed_reply(ctx, h, n, offset, &e, &p);
        if (r < 0) return -1;
    } else {
        fr.way = plain_way(ctx, h, offset, n, &fr);
        if (fr.way == qd_reply_way::zero_copy)
            r = zero_copy_length(ctx, &fr, n) < 0 ? -1 : fr.count;
        else if (fr.way == qd_reply_way::slices)
            r = slices_length(ctx, &fr, n, &e) < 0 ? -1 : fr.count;
        else
            r = read_whole(ctx, h, n, offset, &e);
        if (r < 0) return -1;
        p = r;
    }
    if (qd_trace_begin(ctx, func, qd_trace_kind::normal, e.code)) {
        char off[40] = "";
        if (with_offset) snprintf(off, sizeof off, "offset=%lli ", static_cast<long long>(offset));
        qd_trace_head(ctx, "[%s] fd=0x%zx %slen=%d r_len=%d p_len=%d ", vf_get_name(h),
                      static_cast<size_t>(fd), off, n, r, static_cast<int32_t>(p));
        qd_trace_tail(ctx, " eno=%d [%s]", e.code, e.code ? e.msg : "");
    }
    int32_t s;
    bool cut = false;
    if (fr.way == qd_reply_way::zero_copy)
        s = send_zero_copy(ctx, &fr);
    else if (fr.way == qd_reply_way::slices)
        s = send_slices(ctx, &fr, &cut);
    else
        s = srv_send_reply(ctx);
    // A read from the file's position leaves it after the data.
    if (fr.way != qd_reply_way::read_whole && s == 0 && !with_offset)
        lseek(fr.fd, static_cast<off_t>(fr.pos + r), SEEK_SET);
    if (cut) {
        // Another writer cuts the file: the handle's later replies are
        // read whole, so that it costs one session.
        log_info("[%s] reply of %d bytes at %lld cut short: the file was cut under it",
                 vf_get_name(h), r, static_cast<long long>(fr.pos));
        g_cut_replies.fetch_add(1, std::memory_order_relaxed);
        h->from_file = VF_FROM_FILE_CUT;
    }
    if (plain && s == 0 && r > 0) {
        ctx->read_conn.sent_us = steady_us();
        ctx->read_conn.sent_len = r;
    }
    if (p != 0 && s == 0) srv_rate_limit(ctx, static_cast<uint64_t>(p), 1);
    return s;
}

} // namespace

qd_reply_way qd_read_way(const qd_reply_facts &f, const qd_lease_ask &lease)
{
    // A range past the largest offset is the file's to refuse, as pread does.
    if (!f.local_file || f.far_end || f.len < QD_FROM_FILE_MIN) return qd_reply_way::read_whole;
    const bool keeps_pace = !f.slow_client && f.pace > 0 &&
                            static_cast<uint64_t>(f.len) * 1000 <= f.pace * QD_ZERO_COPY_DRAIN_MS;
    if (f.read_only && f.sendfile && keeps_pace)
        return lease && lease() ? qd_reply_way::zero_copy : qd_reply_way::read_whole;
    // Up to QD_READ_WHOLE_MAX a reply is read whole: it never meets a cut
    // on its way.
    return f.len > QD_READ_WHOLE_MAX ? qd_reply_way::slices : qd_reply_way::read_whole;
}

bool qd_read_set_from_file(bool on)
{
    return g_from_file.exchange(on);
}

uint64_t qd_read_file_replies()
{
    return g_file_replies.load(std::memory_order_relaxed);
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

uint64_t qd_read_lease_reads()
{
    return g_lease_reads.load(std::memory_order_relaxed);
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
            return read_held(nullptr, rd.fd, data, static_cast<size_t>(rd.len), rd.pos);
        },
        [&] {
            // Told as a read of the handle tells it (EAGAIN: retry).
            const int eno = errno;
            ERRP_SET(&e, os_verr_get(eno), "%s", os_strerror(eno));
        });
    // A cut reply may have left the position short of its end; a read
    // made again leaves it where a whole one does.
    if (rd.moves && r >= 0) lseek(rd.fd, static_cast<off_t>(rd.pos + r), SEEK_SET);
    if (r != rd.len)
        log_debug("reply of %d bytes at %lld read again: r_len=%d eno=%d", rd.len,
                  static_cast<long long>(rd.pos), r, e.code);
    return r < 0 ? -1 : 0;
}

void srv_read_new_conn(qd_ctx *ctx)
{
    qd_lease_conn_end(ctx->read_conn.lease_conn);
    ctx->read_conn = qd_read_conn{};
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
