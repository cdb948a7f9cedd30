// "flock": locks or unlocks a byte range of a file handle.
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/os/os_file.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_vfile.h"

#include <cerrno>

namespace
{

// The range is held by someone else.
bool would_wait(const vf_handle *h)
{
    int32_t c = h->err.code;
    return c != 0 && (c == os_verr_get(EAGAIN) || c == os_verr_get(EACCES));
}

bool stopping(const qd_ctx *ctx)
{
    return pl_atomic_load(ctx->nc.req_stop) != 0;
}

} // namespace

int32_t srv_flock(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"type", BLOBMSG_TYPE_INT32},
                                         {"offset", BLOBMSG_TYPE_INT64},
                                         {"len", BLOBMSG_TYPE_INT64}};
    blob_attr *tb[4];
    if (qd_req_parse(ctx, pol, 4, tb) < 0) return -1;
    int64_t fd = static_cast<int64_t>(blobmsg_get_u64(tb[0]));
    uint32_t type = blobmsg_get_u32(tb[1]);
    int64_t offset = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
    int64_t len = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
    vf_handle *h = vf_file_of(ctx, fd);
    errp e;
    errp_reset(&e);
    if (!h) {
        vf_vperror(h, &e);
    } else if (type == OS_FILE_LOCK_UN || (type & OS_FILE_LOCK_NB)) {
        if (vf_flock(h, type, offset, len) < 0) vf_vperror(h, &e);
    } else {
        // A waiting lock never blocks the session's thread in the kernel:
        // it is tried without waiting, slice by slice, until it is had or
        // the session is asked to stop.
        for (;;) {
            if (vf_flock(h, type | OS_FILE_LOCK_NB, offset, len) == 0) break;
            if (!would_wait(h) || stopping(ctx)) {
                vf_vperror(h, &e);
                break;
            }
            os_sleep_ms(QD_FLOCK_SLICE_MS);
        }
    }
    qd_fh_trace(ctx, "srv_flock", h, fd, &e);
    return qd_fh_reply(ctx, &e);
}
