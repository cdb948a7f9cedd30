// The remote-device driver: a file or device of another instance, reached
// through the protocol client that the upper library installs.
#include "libblock/bd_yxd.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/url.h"

namespace
{

std::atomic<const bd_yxd_client *> g_client{nullptr};

struct yxd_state {
    const bd_yxd_client *cli;
    void *session;
    void *handle;
    uint32_t type;
    char name[128];
    uint32_t fill; // the pattern of the last pattern set-up
    uint64_t size; // at open; a disk's does not change
};

int32_t yxd_probe(const char *path, uint32_t, void *)
{
    return strncasecmp(path, "yxp://", 6) == 0 || strncasecmp(path, "yxps://", 7) == 0 ? 0 : -1;
}

bool valid_sector_size(uint32_t n)
{
    return n == 512 || n == 1024 || n == 2048 || n == 4096;
}

// Ends the session of a failed open; the open's cause stays in the record.
void end_session(bd_dev *dev, yxd_state *st)
{
    errp keep;
    errp_copy_from(&keep, &dev->err);
    st->cli->exit(st->session);
    errp_copy_from(&dev->err, &keep);
}

// The remote file of the session: opened and described. -1 with the cause
// in the handle's record.
int32_t open_remote(bd_dev *dev, yxd_state *st, const char *url, uint32_t flags, uint32_t *sector)
{
    const bd_yxd_client *cli = st->cli;
    char path[4096];
    if (url_get_path(url, path, sizeof path) < 0) {
        char safe[URL_BUF_SIZE];
        log_debug("url_get_path [%s] failed\n", url_log_fmt(url, safe));
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "no path in the URL");
        return -1;
    }
    st->handle = cli->open(st->session, path, flags);
    if (!st->handle) {
        log_debug("yxd_cli_open [%s] oflag=0x%x error: %s\n", path, flags,
                  cli->last_error_str(st->session));
        return -1;
    }
    uint64_t size = 0, offset = 0;
    if (cli->finfo(st->handle, &st->type, &size, &offset, sector, st->name, sizeof st->name) < 0) {
        log_debug("yxd_cli_ioctl get_info error: %s\n", cli->last_error_str(st->handle));
        return -1;
    }
    // Facts the block layer sizes and divides by: only sane ones.
    if (!valid_sector_size(*sector)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "server sector size %u not supported", *sector);
        return -1;
    }
    if (static_cast<int64_t>(size) < 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "server size %lld invalid",
                   static_cast<long long>(size));
        return -1;
    }
    st->size = size;
    return 0;
}

void *yxd_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    const bd_yxd_client *cli = g_client.load();
    if (!cli) {
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "remote devices need the protocol client");
        return nullptr;
    }
    char safe[URL_BUF_SIZE];
    os_unique<yxd_state> st(static_cast<yxd_state *>(os_malloc0(sizeof(yxd_state))));
    if (!st) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->cli = cli;
    // The session reports into the handle's record from now on.
    st->session = cli->connect(url, args->mode, &dev->err);
    if (!st->session) {
        log_debug("yxd_cli_connect [%s] failed\n", url_log_fmt(url, safe));
        return nullptr;
    }
    uint32_t sector = 0;
    if (open_remote(dev, st.get(), url, args->flags, &sector) != 0) {
        end_session(dev, st.get());
        return nullptr;
    }
    // A dropped connection resumes instead of failing every later call.
    if (cli->enable_resume(st->session) < 0)
        log_warn("[%s] resume refused: %s\n", url_log_fmt(url, safe), errp_str(&dev->err));
    errp_reset(&dev->err);
    dev->size = st->size;
    switch (st->type) {
    case BD_TYPE_DEVICE:
    case BD_TYPE_DISK:
    case BD_TYPE_BDEV:
        dev->dev_type = st->type;
        break;
    default:
        dev->dev_type = BD_TYPE_FILE;
        break;
    }
    if (dev->sector_size == 0) dev->sector_size = sector;
    dev->drv_pos = 1;
    return st.release();
}

int32_t yxd_close(void *state)
{
    auto *st = static_cast<yxd_state *>(state);
    if (!st) return 0;
    st->cli->exit(st->session);
    os_free(st);
    return 0;
}

int64_t off_of(uint64_t offset)
{
    return offset == UINT64_MAX ? -1 : static_cast<int64_t>(offset);
}

int32_t yxd_read(bd_dev *, void *state, uint64_t offset, void *buf, uint32_t len)
{
    auto *st = static_cast<yxd_state *>(state);
    return static_cast<int32_t>(st->cli->read(st->handle, buf, len, off_of(offset)));
}

int32_t yxd_write(bd_dev *, void *state, uint64_t offset, const void *buf, uint32_t len)
{
    auto *st = static_cast<yxd_state *>(state);
    return static_cast<int32_t>(st->cli->write(st->handle, buf, len, off_of(offset)));
}

// A packed read asks for half the buffer's capacity of plain data, so that
// even incompressible data with the codec's overhead fits.
int32_t yxd_readz(bd_dev *, void *state, uint64_t offset, void *buf, uint32_t cap, uint32_t *word)
{
    auto *st = static_cast<yxd_state *>(state);
    uint32_t len = cap / 2;
    if (len == 0) return -1;
    return static_cast<int32_t>(st->cli->read_raw(st->handle, buf, cap, len, word, off_of(offset)));
}

// len plain bytes; word the packed length of buf, 0 for plain data.
int32_t yxd_writez(bd_dev *, void *state, uint64_t offset, const void *buf, uint32_t len,
                   uint32_t word)
{
    auto *st = static_cast<yxd_state *>(state);
    int64_t r = word == 0 ? st->cli->write(st->handle, buf, len, off_of(offset))
                          : st->cli->write_raw(st->handle, buf, len, word, off_of(offset));
    return static_cast<int32_t>(r);
}

uint64_t yxd_size(bd_dev *, void *state)
{
    auto *st = static_cast<yxd_state *>(state);
    // The layer asks before every read of a fixed-size device: a disk's
    // size is the one of the open, a file's is asked for.
    if (st->type == BD_TYPE_DISK || st->type == BD_TYPE_BDEV) return st->size;
    uint32_t type = 0, sector = 0;
    uint64_t size = 0, offset = 0;
    char name[128];
    if (st->cli->finfo(st->handle, &type, &size, &offset, &sector, name, sizeof name) < 0)
        return UINT64_MAX;
    return static_cast<int64_t>(size) < 0 ? UINT64_MAX : size;
}

template <typename T> T *arg_of(bd_dev *dev, void *arg, uint32_t len)
{
    if (!arg || (len && len < sizeof(T))) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    return static_cast<T *>(arg);
}

int32_t ok(int64_t r)
{
    return r < 0 ? -1 : 0;
}

int32_t yxd_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t len)
{
    auto *st = static_cast<yxd_state *>(state);
    const bd_yxd_client *c = st->cli;
    void *h = st->handle;
    switch (code) {
    case BD_IOCTL_SYNC:
        return c->fsync(h);
    case BD_IOCTL_SET_OFFSET: {
        auto *v = arg_of<uint64_t>(dev, arg, len);
        return v ? ok(c->seek(h, static_cast<int64_t>(*v), 0)) : -1;
    }
    case BD_IOCTL_SEEK: {
        auto *a = arg_of<bd_seek_arg>(dev, arg, len);
        if (!a) return -1;
        int64_t r = c->seek(h, static_cast<int64_t>(a->offset), static_cast<int32_t>(a->whence));
        if (r < 0) return -1;
        a->result = static_cast<uint64_t>(r);
        return 0;
    }
    case BD_IOCTL_SET_SIZE: {
        auto *v = arg_of<uint64_t>(dev, arg, 0);
        return v ? c->ftruncate(h, static_cast<int64_t>(*v)) : -1;
    }
    case BD_IOCTL_FINISH:
        return 0;
    case BD_IOCTL_GET_PACK_TYPE:
    case BD_IOCTL_IS_FILE: {
        auto *v = arg_of<uint32_t>(dev, arg, len);
        if (!v) return -1;
        *v = code == BD_IOCTL_IS_FILE ? (c->feature_182(h) ? 1 : 0)
                                      : static_cast<uint32_t>(c->pack_id(h));
        return 0;
    }
    case BD_IOCTL_CHAIN_READ:
    case BD_IOCTL_CHAIN_WRITE: {
        auto *a = arg_of<bd_chain_arg>(dev, arg, len);
        if (!a) return -1;
        auto fn = code == BD_IOCTL_CHAIN_READ ? c->chain_read : c->chain_write;
        int32_t n = fn(h, a->req, static_cast<int32_t>(a->req_len), a->out,
                       static_cast<int32_t>(a->out_size));
        if (n < 0) return -1;
        a->out_len = n;
        return 0;
    }
    case BD_IOCTL_PWRITEX_INIT: {
        auto *a = arg_of<bd_pwritex_init_arg>(dev, arg, len);
        if (!a) return -1;
        st->fill = static_cast<uint32_t>(a->pattern);
        return c->pwritex_init(h, st->fill, a->length);
    }
    case BD_IOCTL_PWRITEX: {
        auto *a = arg_of<bd_pwritex_arg>(dev, arg, len);
        if (!a) return -1;
        a->written = c->pwritex(h, st->fill, a->length, static_cast<int64_t>(a->offset));
        return ok(a->written);
    }
    case BD_IOCTL_HASH_INIT: {
        auto *a = arg_of<bd_hash_setup>(dev, arg, len);
        return a ? c->hash_init(h, a->flags, a->block_size, a->mode, a->state) : -1;
    }
    case BD_IOCTL_HASH_CAL: {
        auto *a = arg_of<bd_hash_cal_arg>(dev, arg, len);
        if (!a) return -1;
        // The server answers every range with its running state: a caller
        // that keeps none still gives it room.
        char spare[sizeof(bd_hash_setup::state)];
        char *out = a->state && a->state_size ? a->state : spare;
        int32_t size =
            a->state && a->state_size ? static_cast<int32_t>(a->state_size) : int32_t(sizeof spare);
        if (a->records && a->records_size) a->records[0] = 0;
        return ok(c->hash_cal(h, static_cast<int64_t>(a->offset), a->length, out, size));
    }
    case BD_IOCTL_HASH_GET: {
        auto *a = arg_of<bd_hash_get_arg>(dev, arg, len);
        return a ? ok(c->hash_get(h, a->alg, static_cast<char *>(a->out),
                                  static_cast<int32_t>(a->size)))
                 : -1;
    }
    case BD_IOCTL_HASH_GET2: {
        auto *a = arg_of<bd_hash_get2_arg>(dev, arg, len);
        if (!a) return -1;
        if (a->text && a->text_size) a->text[0] = 0;
        return ok(c->hash_get2(h, a->records_size ? a->records : nullptr,
                               static_cast<int32_t>(a->records_size)));
    }
    case BD_IOCTL_BCOUNT_INIT: {
        auto *a = arg_of<bd_bcount_setup>(dev, arg, len);
        return a ? c->bcount_init(h, static_cast<int32_t>(a->flags), a->block_size, a->mode,
                                  a->state)
                 : -1;
    }
    case BD_IOCTL_BCOUNT_CAL: {
        auto *a = arg_of<bd_count_cal_arg>(dev, arg, len);
        if (!a) return -1;
        // 256 counts in hexadecimal, whether the caller keeps them or not.
        char spare[8192];
        char *out = a->counts && a->counts_size ? a->counts : spare;
        int32_t size =
            a->counts && a->counts_size ? static_cast<int32_t>(a->counts_size) : int32_t(sizeof spare);
        if (c->bcount_cal(h, static_cast<int64_t>(a->offset), a->length, out, size) < 0) return -1;
        if (a->state && a->state_size) snprintf(a->state, a->state_size, "%s", out);
        return 0;
    }
    case BD_IOCTL_GET_HASH_CAPS: {
        auto *a = arg_of<bd_hash_caps>(dev, arg, len);
        if (!a) return -1;
        uint64_t caps = 0;
        if (c->get_caps(h, &caps) < 0) return -1;
        *a = {static_cast<uint32_t>(caps), 0};
        return 0;
    }
    case BD_IOCTL_GET_DRV_INFO: {
        auto *a = arg_of<os_file_info>(dev, arg, len);
        if (!a) return -1;
        uint32_t type = 0, sector = 0;
        uint64_t size = 0, offset = 0;
        char name[128];
        if (c->finfo(h, &type, &size, &offset, &sector, name, sizeof name) < 0) return -1;
        a->type = st->type;
        a->size = size;
        a->offset = offset;
        snprintf(a->model, sizeof a->model, "%s", st->name);
        return 0;
    }
    default:
        break;
    }
    log_error("invliad cmd_code=%d\n", code);
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    dev->err.func = "bdrv_yxd_ioctl";
    return -1;
}

bd_driver g_yxd_drv = {
    .id = BD_DRV_YXD,
    .plug = nullptr,
    .name = "yxd",
    .exts = nullptr,
    .bdrv_probe = yxd_probe,
    .bdrv_open = yxd_open,
    .bdrv_close = yxd_close,
    .bdrv_read = yxd_read,
    .bdrv_readz = yxd_readz,
    .bdrv_write = yxd_write,
    .bdrv_writez = yxd_writez,
    .bdrv_size = yxd_size,
    .bdrv_ioctl = yxd_ioctl,
};

} // namespace

void bd_yxd_set_client(const bd_yxd_client *client)
{
    g_client.store(client);
}

bd_driver *bd_yxd_init()
{
    return &g_yxd_drv;
}
