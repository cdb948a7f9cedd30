// The "vmdk2" driver, a table driver of the plug-in adapter over the
// stream-optimised VMDK writer. It takes local ".vmdk" names opened for
// writing; read-only opens fall through to the image library.
#include "libblock/bd_vmdk2.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "libblock/bd_plugin_adapter.h"
#include "libpal/os/open_flags.h"
#include "libpal/utils/url.h"
#include "libvmdk/image/vmdk_writer.h"

namespace
{

vmdk_writer *W(void *h)
{
    return static_cast<vmdk_writer *>(h);
}

void *v_open(const char *url, uint32_t flags, void *, errp *e, const char *)
{
    return vmdk2_open(url, flags, e);
}
int32_t v_close(void *h)
{
    return vmdk2_close(W(h));
}
uint64_t v_size(void *h)
{
    return vmdk2_size(W(h));
}
uint32_t v_sector_size(void *h)
{
    return vmdk2_sector_size(W(h));
}
uint32_t v_size_type(void *h)
{
    return vmdk2_size_type(W(h));
}
int64_t v_pread(void *h, void *buf, size_t len, uint64_t off)
{
    return vmdk2_pread(W(h), buf, len, off);
}
int64_t v_pwrite(void *h, const void *buf, size_t len, uint64_t off)
{
    return vmdk_pwrite(W(h), buf, len, off);
}
int32_t v_sync(void *h)
{
    return vmdk2_sync(W(h));
}

int32_t vmdk2_probe(const char *url, uint32_t flags, void *)
{
    if (flags & PL_OF_RO) return 1;
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return 1;
    size_t n = strlen(path.data());
    return n >= 5 && strcasecmp(path.data() + n - 5, ".vmdk") == 0 ? 0 : 1;
}

bd_plug_ops g_vmdk2_ops = {BD_PLUG_KIND_TABLE, nullptr, v_open,  v_close,  nullptr, v_size,
                           v_sector_size,      v_size_type, v_pread, v_pwrite, v_sync, nullptr};
bd_driver g_vmdk2_drv;

} // namespace

bd_driver *bd_vmdk2_init()
{
    g_vmdk2_drv = bd_plug_table_driver(BD_DRV_VMDK2, "vmdk2", vmdk2_probe, &g_vmdk2_ops);
    g_vmdk2_ops.drv = &g_vmdk2_drv;
    return &g_vmdk2_drv;
}
