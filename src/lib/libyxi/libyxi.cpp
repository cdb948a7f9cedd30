#include "libyxi/libyxi.h"

#include <cstdio>
#include <cstring>

#include "libpal/hash/crc.h"

int32_t libyxi_init()
{
    return 0;
}

int32_t yxi_cache_name(const char *text, char *buf, size_t size)
{
    if (!buf || !size) return -1;
    const char *t = text ? text : "";
    uint32_t crc = hash_crc32(t, uint32_t(strlen(t)), 0);
    int n = snprintf(buf, size, "%x.cache", crc);
    if (n < 0 || size_t(n) >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}
