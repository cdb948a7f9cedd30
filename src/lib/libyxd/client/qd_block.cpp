// The client's calls as the remote-device driver of the block layer sees
// them, installed by yxd_cli_init.
#include <cstring>

#include "libblock/bd_yxd.h"
#include "libyxd/client/qd_client.h"

namespace
{

yxd_cli_handle *H(void *h)
{
    return static_cast<yxd_cli_handle *>(h);
}

const bd_yxd_client g_block_client = {
    .connect = [](const char *url, void *abort, errp *e) -> void * {
        return yxd_cli_connect(url, static_cast<net_abort_check *>(abort), e);
    },
    .exit = [](void *s) { yxd_cli_exit(static_cast<yxd_cli *>(s)); },
    .enable_resume = [](void *s) { return yxd_cli_enable_resume(static_cast<yxd_cli *>(s)); },
    .open = [](void *s, const char *path, uint32_t flags) -> void * {
        return yxd_cli_open(static_cast<yxd_cli *>(s), path, flags);
    },
    .finfo =
        [](void *h, uint32_t *type, uint64_t *size, uint64_t *offset, uint32_t *sector, char *name,
           size_t name_size) {
            yxd_cli_file_info info{};
            if (yxd_cli_finfo(H(h), &info) < 0) return -1;
            *type = info.type;
            *size = info.size;
            *offset = info.offset;
            *sector = info.sector_size;
            if (name_size) {
                size_t n = strnlen(info.name, sizeof info.name);
                if (n >= name_size) n = name_size - 1;
                memcpy(name, info.name, n);
                name[n] = 0;
            }
            return 0;
        },
    .last_error_str = [](const void *obj) { return yxd_cli_last_error_str(obj); },
    .read = [](void *h, void *buf, size_t len,
               int64_t off) { return yxd_cli_read(H(h), buf, len, off); },
    .write = [](void *h, const void *buf, size_t len,
                int64_t off) { return yxd_cli_write(H(h), buf, len, off); },
    .read_raw = [](void *h, void *buf, size_t cap, size_t len, uint32_t *word,
                   int64_t off) { return yxd_cli_read_raw(H(h), buf, cap, len, word, off); },
    .write_raw = [](void *h, const void *p, size_t plain, size_t packed,
                    int64_t off) { return yxd_cli_write_raw(H(h), p, plain, packed, off); },
    .fsync = [](void *h) { return yxd_cli_fsync(H(h)); },
    .seek = [](void *h, int64_t off, int32_t whence) { return yxd_cli_seek(H(h), off, whence); },
    .ftruncate = [](void *h, int64_t len) { return yxd_cli_ftruncate(H(h), len); },
    .pack_id = [](const void *h) { return yxd_cli_get_pack_id(h); },
    .feature_182 = [](const void *h) { return yxd_cli_feature_182(h); },
    .hash_init = [](void *h, uint32_t algos, uint32_t bs, uint8_t flag,
                    const char *state) { return yxd_cli_hash_init(H(h), algos, bs, flag, state); },
    .hash_cal = [](void *h, int64_t off, uint32_t len, char *out,
                   int32_t size) { return yxd_cli_hash_cal(H(h), off, len, out, size); },
    .hash_get = [](void *h, uint32_t index, char *out,
                   int32_t size) { return yxd_cli_hash_get(H(h), index, out, size); },
    .hash_get2 = [](void *h, char *out,
                    int32_t size) { return yxd_cli_hash_get2(H(h), out, size); },
    .bcount_init =
        [](void *h, int32_t unused, uint32_t rs, uint8_t flag, const char *state) {
            return yxd_cli_bcount_init(H(h), unused, rs, flag, state);
        },
    .bcount_cal = [](void *h, int64_t off, uint32_t len, char *out,
                     int32_t size) { return yxd_cli_bcount_cal(H(h), off, len, out, size); },
    .chain_read = [](void *h, const void *req, int32_t len, void *out,
                     int32_t size) { return yxd_cli_chain_read(H(h), req, len, out, size); },
    .chain_write = [](void *h, const void *req, int32_t len, void *out,
                      int32_t size) { return yxd_cli_chain_write(H(h), req, len, out, size); },
    .pwritex_init = [](void *h, uint32_t fill,
                       uint32_t chunk) { return yxd_cli_pwritex_init(H(h), fill, chunk); },
    .pwritex = [](void *h, uint32_t fill, uint32_t len,
                  int64_t off) { return yxd_cli_pwritex(H(h), fill, len, off); },
    .get_caps = [](void *h, uint64_t *out) { return yxd_cli_get_caps(H(h), out); },
};

} // namespace

void yxd_cli_block_install()
{
    bd_yxd_set_client(&g_block_client);
}
