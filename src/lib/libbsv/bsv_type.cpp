// Built-in record types and the registry of record types.
#include "libbsv/bsv_type.h"

#include <cstring>
#include <mutex>

#include "libpal/log/log2.h"

namespace
{

std::mutex reg_mu;
bsv_type_reg *registry[BSV_TYPE_REG_MAX];
std::atomic<bool> log_registered{false};

bsv_type_reg log_reg{"log", BSV_LOG_SCHEMA, BSV_TYPE_LOG, 0, BSV_LOG_REC_MAX, 8, {0}, nullptr};

} // namespace

const char *bsv_type_schema(int32_t type)
{
    switch (type) {
    case BSV_TYPE_LOG:
    case BSV_TYPE_LOG_SWAP:
        return BSV_LOG_SCHEMA;
    case BSV_TYPE_LOG_CPU:
        return BSV_LOG_CPU_SCHEMA;
    case BSV_TYPE_NET:
    case BSV_TYPE_NET_SWAP:
        return BSV_NET_SCHEMA;
    default:
        log_error("type=%d error: not found\n", type);
        return nullptr;
    }
}

bsv_value *bsv_type_open_value(int32_t type)
{
    const char *schema = bsv_type_schema(type);
    if (!schema) return nullptr;
    int32_t swap = type == BSV_TYPE_LOG_SWAP || type == BSV_TYPE_NET_SWAP;
    return bsv_value_init(schema, swap);
}

int32_t bsv_type_get_os_endian(int32_t type)
{
    switch (type) {
    case BSV_TYPE_LOG:
    case BSV_TYPE_LOG_CPU:
        return 0;
    case BSV_TYPE_LOG_SWAP:
        return 1;
    default:
        log_error("type=%d error: not found\n", type);
        return 0;
    }
}

int32_t bsv_type_register(bsv_type_reg *reg)
{
    if (!reg || !reg->name) return -1;
    std::lock_guard<std::mutex> g(reg_mu);
    for (auto *r : registry)
        if (r == reg) return 0;
    for (auto &r : registry) {
        if (!r) {
            r = reg;
            return 0;
        }
    }
    return -1;
}

bsv_type_reg *bsv_type_find(const char *name)
{
    if (!name) return nullptr;
    std::lock_guard<std::mutex> g(reg_mu);
    for (auto *r : registry)
        if (r && strcmp(r->name, name) == 0) return r;
    return nullptr;
}

int32_t bsv_reg_log()
{
    if (log_registered.load(std::memory_order_acquire)) return 0;
    int32_t r = bsv_type_register(&log_reg);
    if (r == 0) log_registered.store(true, std::memory_order_release);
    return r;
}

int32_t bsv_get_log_type()
{
    bsv_reg_log();
    return log_reg.type_id;
}

bsv_type_reg *bsv_log_type_reg()
{
    return &log_reg;
}
