// The plug-in table adapter: the comm_plugin_* slots tell a built-in
// operation table from a loaded plug-in by its kind field and call through
// the one or the other. Failures become the device's error record through
// fail(): a table sets it itself, a plug-in's last errno becomes it, and a
// call that left neither is named in a general failure. Reads are cut at the
// device's end and a count above the asked length is refused.
#include "libblock/bd_plugin_adapter.h"

#include <cerrno>
#include <cstring>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"

namespace
{

bool is_table(const void *t)
{
    return *static_cast<const uint32_t *>(t) == BD_PLUG_KIND_TABLE;
}

const bd_plug_ops *table_of(const bd_plug_dev *st)
{
    return static_cast<const bd_plug_ops *>(st->table);
}

const bd_plugin *plugin_of(const bd_plug_dev *st)
{
    return static_cast<const bd_plugin *>(st->table);
}

// A failed call: a table has set the record itself; a plug-in's last errno
// becomes the status (none gives -1 naming the call).
void fail(bd_dev *dev, const bd_plug_dev *st, const char *what, const char *call)
{
    if (is_table(st->table)) {
        if (dev->err.code == 0) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s: %s failed", what, call);
        return;
    }
    int eno = plugin_of(st)->plug_last_errno(st->handle);
    if (eno == 0)
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s: %s failed without an errno", what, call);
    else
        BD_SET_ERR(dev, os_verr_get(eno), "%s: %s", what, os_strerror(eno));
}

} // namespace

void *comm_plugin_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    void *table = args->plug;
    if (!table) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "no plug-in table");
        return nullptr;
    }
    void *h;
    if (is_table(table)) {
        auto *ops = static_cast<const bd_plug_ops *>(table);
        h = ops->open_chk ? ops->open_chk(url, args->flags, args->mode, &dev->err, args->path,
                                          args->path_check, args->path_check_ctx, args->account)
                          : ops->open(url, args->flags, args->mode, &dev->err, args->path);
        if (!h) {
            if (dev->err.code == 0)
                BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s open failed",
                           ops->drv && ops->drv->name ? ops->drv->name : "table");
            return nullptr;
        }
    } else {
        auto *p = static_cast<const bd_plugin *>(table);
        char text[YX_PLUG_ERR_SIZE] = "";
        h = p->plug_open(url, args->flags, text);
        if (!h) {
            // The plug-in's text need not end within its buffer.
            text[sizeof(text) - 1] = '\0';
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", text[0] ? text : "yx_disk_plug_open failed");
            return nullptr;
        }
    }
    auto *st = static_cast<bd_plug_dev *>(os_malloc0(sizeof(bd_plug_dev)));
    if (!st) {
        if (is_table(table))
            static_cast<const bd_plug_ops *>(table)->close(h);
        else
            static_cast<const bd_plugin *>(table)->plug_close(h);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->handle = h;
    st->table = table;
    if (is_table(table)) {
        auto *ops = static_cast<const bd_plug_ops *>(table);
        st->dev_type = ops->size_type ? ops->size_type(h) : BD_TYPE_BDEV;
        dev->size = ops->size(h);
        dev->sector_size = ops->sector_size(h);
    } else {
        auto *p = static_cast<const bd_plugin *>(table);
        st->dev_type = p->plug_is_fixed_size(h) ? BD_TYPE_BDEV : BD_TYPE_FILE;
        dev->size = p->plug_fsize(h);
        dev->sector_size = p->plug_sector_size(h);
    }
    if (st->dev_type != BD_TYPE_BDEV) st->dev_type = BD_TYPE_FILE;
    // The layer cuts and aligns by the type a plug-in or a table's size type
    // reports. A table without one keeps the handle's type 0: its calls
    // arrive as the caller made them, unsplit into sectors, while the
    // adapter still cuts them at the size and reports type 6.
    if (!is_table(table) || static_cast<const bd_plug_ops *>(table)->size_type) dev->dev_type = st->dev_type;
    return st;
}

int32_t comm_plugin_close(void *state)
{
    auto *st = static_cast<bd_plug_dev *>(state);
    if (!st) return 0;
    int32_t rc = is_table(st->table) ? table_of(st)->close(st->handle)
                                     : plugin_of(st)->plug_close(st->handle);
    os_free(st);
    return rc < 0 ? -1 : 0;
}

int32_t comm_plugin_read(bd_dev *dev, void *state, uint64_t offset, void *buf, uint32_t len)
{
    auto *st = static_cast<bd_plug_dev *>(state);
    if (offset >= dev->size) return 0;
    if (dev->size - offset < len) len = uint32_t(dev->size - offset);
    const bool table = is_table(st->table);
    int64_t n = table ? table_of(st)->pread(st->handle, buf, len, offset)
                      : plugin_of(st)->plug_pread(st->handle, buf, len, offset);
    const char *call = table ? "pread" : "yx_disk_plug_pread";
    if (n < 0) {
        fail(dev, st, "comm_plugin_read", call);
        return -1;
    }
    // A count above the length would send memory past the buffer.
    if (uint64_t(n) > len) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s returned %lld for %zu", call, (long long)n, size_t(len));
        return -1;
    }
    return int32_t(n);
}

int32_t comm_plugin_write(bd_dev *dev, void *state, uint64_t offset, const void *buf, uint32_t len)
{
    auto *st = static_cast<bd_plug_dev *>(state);
    if (len == 0) return 0;
    if (st->dev_type == BD_TYPE_BDEV) {
        if (offset >= dev->size) {
            log_error("roffset=%ld > fsize=%ld\n", long(offset), long(dev->size));
            BD_SET_ERR(dev, os_verr_get(ENOSPC), "write offset=%llu at or past the device end (%llu)",
                       (unsigned long long)offset, (unsigned long long)dev->size);
            return -1;
        }
        if (dev->size - offset < len) len = uint32_t(dev->size - offset);
    }
    const bool table = is_table(st->table);
    int64_t n = table ? table_of(st)->pwrite(st->handle, buf, len, offset)
                      : plugin_of(st)->plug_pwrite(st->handle, buf, len, offset);
    const char *call = table ? "pwrite" : "yx_disk_plug_pwrite";
    if (n < 0) {
        fail(dev, st, "comm_plugin_write", call);
        return -1;
    }
    if (uint64_t(n) > len) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s returned %lld for %zu", call, (long long)n, size_t(len));
        return -1;
    }
    // A growable device is as large as its furthest write.
    if (st->dev_type != BD_TYPE_BDEV && offset + uint64_t(n) > dev->size) dev->size = offset + uint64_t(n);
    return int32_t(n);
}

uint64_t comm_plugin_size(bd_dev *dev, void *)
{
    return dev->size;
}

int32_t comm_plugin_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t)
{
    auto *st = static_cast<bd_plug_dev *>(state);
    const bool table = is_table(st->table);
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        auto *info = static_cast<os_file_info *>(arg);
        info->type = st->dev_type;
        if (table && table_of(st)->info) {
            char text[sizeof(info->model)] = "";
            if (table_of(st)->info(st->handle, text, sizeof(text)) >= 0) {
                text[sizeof(text) - 1] = '\0';
                str_safecopy_trunc(info->model, sizeof(info->model), text);
            }
        }
        return 0;
    }
    if (code == BD_IOCTL_SYNC) {
        int32_t rc;
        if (table && table_of(st)->sync)
            rc = table_of(st)->sync(st->handle);
        else if (!table && plugin_of(st)->plug_sync)
            rc = plugin_of(st)->plug_sync(st->handle);
        else {
            BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
            return -1;
        }
        if (rc < 0) {
            fail(dev, st, "comm_plugin_sync", table ? "sync" : "yx_disk_plug_sync");
            return -1;
        }
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver bd_plug_table_driver(uint32_t id, const char *name,
                               int32_t (*probe)(const char *path, uint32_t flags, void *plug),
                               bd_plug_ops *ops)
{
    return bd_driver{.id = id,
                     .plug = ops,
                     .name = name,
                     .bdrv_probe = probe,
                     .bdrv_open = comm_plugin_open,
                     .bdrv_close = comm_plugin_close,
                     .bdrv_read = comm_plugin_read,
                     .bdrv_write = comm_plugin_write,
                     .bdrv_size = comm_plugin_size,
                     .bdrv_ioctl = comm_plugin_ioctl};
}
