// Binary records stored as a pcap capture.
#include "libbsvf/bsvf_pcap.h"

#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/os/assert.h"

namespace
{

constexpr int32_t DLT_USER0 = 147;

void destroy(bsvf_pcap *w)
{
    if (!w) return;
    if (w->out) pcap_dump_close(w->out);
    if (w->hdr) pcap_close(w->hdr);
    bsv_value_exit(w->ctx);
    os_free(w);
}

} // namespace

int32_t bsvf_type_2_dlt(int32_t type)
{
    if (type < 1 || type > 15) {
        log_error("type=%d error\n", type);
        return -1;
    }
    return DLT_USER0 - 1 + type;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int32_t append, int32_t type)
{
    int32_t dlt = bsvf_type_2_dlt(type);
    if (dlt < 0 || !path) return nullptr;
    auto *w = static_cast<bsvf_pcap *>(os_malloc0(sizeof(bsvf_pcap)));
    if (!w) return nullptr;
    w->type = type;
    w->ctx = bsv_type_open_value(type);
    if (!w->ctx) {
        log_debug("bsv_value_init_form_type failed.\n");
        destroy(w);
        return nullptr;
    }
    w->hdr = pcap_open_dead(static_cast<uint32_t>(dlt), BSVF_SNAPLEN, w->ctx->swap ? 1 : 0);
    if (!w->hdr) {
        log_debug("pcap_open_dead failed.\n");
        destroy(w);
        return nullptr;
    }
    w->out = append ? pcap_dump_open_append(w->hdr, path) : pcap_dump_open(w->hdr, path);
    if (!w->out) {
        log_debug("pcap_dump_open failed.\n");
        destroy(w);
        return nullptr;
    }
    return w;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int32_t type)
{
    return bsvf_pcap_create_imp(path, 0, type);
}

bsvf_pcap *bsvf_pcap_create_append(const char *path, int32_t type)
{
    return bsvf_pcap_create_imp(path, 1, type);
}

int32_t bsvf_pcap_write(bsvf_pcap *w, const void *rec, uint32_t len)
{
    PL_CHK_ASSERT(w != nullptr && rec != nullptr, -1);
    PL_CHK_ASSERT(len > 12, -1);
    pcap_pkthdr h;
    h.ts_sec = static_cast<uint32_t>(bsv_value_get_u64(w->ctx, rec, len, 0));
    h.ts_usec = bsv_value_get_u32(w->ctx, rec, len, 1);
    h.incl_len = len - BSVF_REC_SKIP;
    h.orig_len = h.incl_len;
    return pcap_dump(w->out, &h, static_cast<const uint8_t *>(rec) + BSVF_REC_SKIP);
}

int32_t bsvf_pcap_set_fsize(bsvf_pcap *w, uint32_t bytes)
{
    return w ? pcap_dump_set_fsize(w->out, bytes) : -1;
}

int32_t bsvf_pcap_flush(bsvf_pcap *w)
{
    return w ? pcap_dump_flush(w->out) : -1;
}

int32_t bsvf_pcap_close(bsvf_pcap *w)
{
    destroy(w);
    return 0;
}

int32_t bsvf_pcap_reset(bsvf_pcap *w)
{
    return w ? pcap_dump_reset(w->out) : -1;
}

int32_t bsvf_pcap_unblock(bsvf_pcap *w)
{
    return w ? pcap_dump_unblock(w->out) : -1;
}
