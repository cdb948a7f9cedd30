// Received packets and records of any shape: the packet check, the
// envelope reader and the record readers stay inside the bytes given.
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"

namespace
{

bsv_value *log_ctx;
bsv_value *net_ctx;

void read_all(bsv_value *ctx, const uint8_t *rec, uint32_t len)
{
    for (int32_t i = 0; i < ctx->count_idx; i++) {
        bsv_val v;
        if (bsv_value_get(ctx, rec, len, i, &v) == 0 && v.type == VALUE_TYPE_STRING)
            FUZZ_CHECK(v.v.str >= reinterpret_cast<const char *>(rec) &&
                       v.v.str + strlen(v.v.str) < reinterpret_cast<const char *>(rec) + len);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    log_ctx = bsv_type_open_value(BSV_TYPE_LOG);
    net_ctx = bsv_type_open_value(BSV_TYPE_NET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    // Exact-size copies, so that any read past the end is caught.
    std::vector<uint8_t> rec(data, data + size);
    read_all(log_ctx, rec.data(), static_cast<uint32_t>(size));

    std::vector<uint8_t> pkt(data, data + size);
    int32_t type = bsv_parse_net_type(pkt.data(), static_cast<int32_t>(size));
    if (type < 0) return 0;
    read_all(net_ctx, pkt.data(), static_cast<uint32_t>(size));
    bsv_net_env env;
    if (bsv_net_env_read(pkt.data(), static_cast<int32_t>(size), &env) == 0) {
        FUZZ_CHECK(env.data >= pkt.data() && env.data + env.data_len <= pkt.data() + size);
        std::vector<uint8_t> inner(env.data, env.data + env.data_len);
        read_all(log_ctx, inner.data(), env.data_len);
    }
    return 0;
}
