// Cache projects and write caches.
#pragma once

#include <cstddef>
#include <cstdint>

int32_t libyxi_init();
// The default cache file name of a text: its zlib CRC-32 as "%x.cache".
// 0, or -1 when it does not fit.
int32_t yxi_cache_name(const char *text, char *buf, size_t size);
