// The log's debug variable "log.level".
#include "libpal/log/log_dvar.h"

#include <cstdio>

#include "libpal/log/log2.h"
#include "libpal/value/value2.h"

namespace
{

// Level and stderr level of the default context, by name.
int32_t level_set(const char *value, char *err)
{
    if (!value || log_level_from_name(value) < 0) {
        snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", value ? value : "");
        return -1;
    }
    return log2_set_level_name(nullptr, value);
}

int32_t level_get(char *buf, size_t size)
{
    const char *name = log2_get_level_name(nullptr);
    snprintf(buf, size, "%s", name ? name : "");
    return 0;
}

dvar_item g_level_var = {
    "log.level", DVAR_TYPE_ENUM, 0,  log_level_names, "Set log output level",
    level_set,   level_get,      {},
};

} // namespace

int32_t log_dvar_register(dvar_mgr *mgr)
{
    return dvar_mgr_add(mgr, &g_level_var);
}
