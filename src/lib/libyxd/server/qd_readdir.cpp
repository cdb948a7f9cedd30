// "readdir" and "readdir2": batches of directory entry lines, built in the
// session's page-aligned work buffer and packed in one step into the reply.

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_opendir.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_trace.h"
#include "libyxd/server/qd_vfile.h"

namespace
{

// A batch goes on only while more than this much room is left.
constexpr size_t BATCH_SLACK = 640;

// Appends to a bounded area; ok turns false once something did not fit.
struct line_out {
    char *p;
    char *end;
    bool ok = true;

    void chr(char c)
    {
        if (p < end)
            *p++ = c;
        else
            ok = false;
    }
    void num(uint64_t v)
    {
        auto r = std::to_chars(p, end, v);
        if (r.ec != std::errc())
            ok = false;
        else
            p = r.ptr;
    }
    void field(uint64_t v)
    {
        num(v);
        chr('\t');
    }
    // The tab escape: backslash, TAB, LF, CR, BS and FF as C escapes, other
    // control characters as three octal digits; the rest as it stands, so
    // that a name can never add a field or a line.
    void text(const char *s)
    {
        for (const unsigned char *q = reinterpret_cast<const unsigned char *>(s); *q && ok; ++q) {
            unsigned char c = *q;
            if (c >= 0x20 && c != '\\' && c != 0x7f) {
                chr(static_cast<char>(c));
                continue;
            }
            chr('\\');
            switch (c) {
            case '\\': chr('\\'); break;
            case '\t': chr('t'); break;
            case '\n': chr('n'); break;
            case '\r': chr('r'); break;
            case '\b': chr('b'); break;
            case '\f': chr('f'); break;
            default:
                chr(static_cast<char>('0' + (c >> 6)));
                chr(static_cast<char>('0' + ((c >> 3) & 7)));
                chr(static_cast<char>('0' + (c & 7)));
                break;
            }
        }
    }
};

// A copy of the reader's entry that outlives the next read.
os_dirent *hold(const os_dirent *ent)
{
    auto *c = static_cast<os_dirent *>(os_malloc(sizeof(os_dirent)));
    if (!c) return nullptr;
    memcpy(c, ent, sizeof *c);
    c->xattr = nullptr; // the reader's, and never part of a line
    return c;
}

// The status of the failed read (errno), kept by the handle.
int32_t read_failed(vf_handle *h, int eno)
{
    int32_t code = os_verr_get(eno);
    h->dir_status = code ? code : VERR_GENERAL_FAILURE;
    return h->dir_status;
}

// The cancel check of a batch's reads: its session's client has gone.
bool batch_client_gone(void *ctx)
{
    return ctx_session_ending(static_cast<const qd_ctx *>(ctx));
}

// Fills buf (size bytes, size >= 2) with entry lines and, when the
// directory ends, the empty end line; *text_len gets the text's length
// without its NUL. 0, or the status of a failure (nothing to send). A
// batch that reads many names its pattern drops asks now and then whether
// its client is still there, and ends when it is not. The compiled form of
// the pattern lives for the batch only: between requests the handle holds
// its text alone.
int32_t build_batch(qd_ctx *ctx, vf_handle *h, os_dir *d, bool long_form, char *buf, size_t size,
                    size_t *text_len)
{
    const size_t cap = size - 1; // the NUL
    size_t pos = 0;
    *text_len = 0;
    os_dir_set_cancel(d, batch_client_gone, ctx);
    struct batch_end {
        os_dir *d;
        ~batch_end()
        {
            os_dir_set_cancel(d, nullptr, nullptr);
            os_dir_free_compiled_filter(d);
        }
    } end{d};
    for (;;) {
        os_dirent *ent = h->held;
        if (!ent) {
            errno = 0;
            ent = os_readdir(d);
            if (!ent) {
                int eno = errno;
                if (eno == ECANCELED) {
                    // Its client has gone: what was read goes out (to no
                    // one), and the directory stays where it is.
                    if (pos == 0) return VERR_CANCELLED;
                    break;
                }
                if (eno == ENOMEM) {
                    // No memory for the pattern: nothing was skipped, and
                    // the next batch tries again.
                    if (pos == 0) return VERR_NO_MEMORY;
                    break;
                }
                // A directory removed while it is read ends without an
                // error from the stream: only one still there has ended.
                if (!eno) {
                    int32_t removed = os_dir_removed(d);
                    if (removed != 0) eno = removed > 0 ? ENOENT : (errno ? errno : EIO);
                }
                if (eno) {
                    int32_t code = read_failed(h, eno);
                    // What was read goes out; the failure answers the next.
                    if (pos == 0) return code;
                } else if (pos < cap) {
                    buf[pos++] = '\n';
                }
                break;
            }
        }
        size_t n = srv_readdir_line(ent, long_form, buf + pos, cap - pos);
        if (n == 0) {
            // Waits for the next batch, where it is the first.
            if (!h->held && !(h->held = hold(ent))) return VERR_NO_MEMORY;
            if (pos == 0) return VERR_INVALID_PARAMETER; // not even alone
            break;
        }
        if (h->held) {
            os_free(h->held);
            h->held = nullptr;
        }
        pos += n;
        if (size <= pos + BATCH_SLACK) break;
    }
    buf[pos] = '\0';
    *text_len = pos;
    return 0;
}

} // namespace

size_t srv_readdir_line(const os_dirent *ent, bool long_form, char *buf, size_t size)
{
    const os_file_stat &st = ent->stat;
    line_out o{buf, buf + size};
    o.field(st.type);
    o.field(st.mode);
    o.field(st.uid);
    o.field(st.gid);
    o.field(static_cast<uint64_t>(st.atime.sec));
    o.field(static_cast<uint64_t>(st.mtime.sec));
    o.field(static_cast<uint64_t>(st.ctime.sec));
    o.field(st.size);
    if (long_form) {
        o.field(st.atime.nsec);
        o.field(st.mtime.nsec);
        o.field(st.ctime.nsec);
        o.field(st.nlink);
        o.field(st.dev);
        o.field(st.rdev);
        o.field(st.ino);
        o.field(static_cast<uint64_t>(st.blksize));
        o.field(st.blocks);
    }
    o.text(ent->name);
    o.chr('\t');
    o.text(ent->link);
    o.chr('\n');
    return o.ok ? static_cast<size_t>(o.p - buf) : 0;
}

int32_t srv_readdir3(qd_ctx *ctx, bool long_form)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[2];
    if (qd_req_parse(ctx, pol, 2, tb) < 0) {
        log_debug("blobmsg_parse failed\n");
        return -1;
    }
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    int32_t len = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    zcomp *pk = &ctx->pack;
    if (!pk->inst) {
        log_debug("qdcomp_pack failed\n");
        return -1;
    }
    int32_t eno = 0;
    size_t text_len = 0;
    vf_handle *h = nullptr;
    char *text = nullptr;
    // The batch is no larger than the largest read: the reply must fit.
    if (len < 2 || len > QD_RW_MAX) {
        eno = VERR_INVALID_PARAMETER;
    } else {
        text = static_cast<char *>(zcomp_alloc_align_pagesize(pk, len));
        if (!text) {
            log_debug("qdcomp_alloc_align_pagesize failed\n");
            return -1;
        }
        h = vf_dir_of(ctx, fd);
        os_dir *d = h ? vf_get_dir_handle(h) : nullptr;
        if (!d) {
            log_error("invalid handle (0x%zx)\n", static_cast<size_t>(fd));
            eno = VERR_INVALID_HANDLE;
        } else if (h->dir_status) {
            eno = h->dir_status;
        } else {
            eno = build_batch(ctx, h, d, long_form, text, static_cast<size_t>(len), &text_len);
        }
    }
    // The length a client unpacks: the text and its NUL.
    int32_t out_len = eno ? 0 : static_cast<int32_t>(text_len + 1);
    if (qd_trace_begin(ctx, "srv_readdir", qd_trace_kind::normal, eno)) {
        qd_trace_head(ctx, "[%s] fd=0x%zx len=%d r_len=%d p_len=%d ", vf_get_name(h),
                      static_cast<size_t>(fd), len, static_cast<int32_t>(text_len), 0);
        qd_trace_tail(ctx, "\n");
    }
    int64_t bound = zcomp_bound(out_len);
    void *data = nullptr;
    blob_attr *da = nullptr;
    if (srv_reply_reset(ctx, eno, eno ? verr2str(eno) : "") == 0 &&
        blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(out_len)) == 0)
        da = blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(bound), &data);
    if (!da) {
        log_debug("blobmsg_alloc_binary_buffer failed\n");
        return -1;
    }
    int32_t c = 0;
    if (out_len > 0) {
        c = zcomp_compress(pk, text, static_cast<size_t>(out_len), data, static_cast<size_t>(bound));
        if (c < 0) {
            log_debug("qdcomp_pack failed\n");
            return -1;
        }
    }
    blobmsg_fix_binary_len(&ctx->reply, da, static_cast<size_t>(c));
    return srv_send_reply(ctx);
}

int32_t srv_readdir(qd_ctx *ctx)
{
    return srv_readdir3(ctx, false);
}

int32_t srv_readdir2(qd_ctx *ctx)
{
    return srv_readdir3(ctx, true);
}
