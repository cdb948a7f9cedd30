// Shared set-up of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "liblog/log2.h"

// Only crit lines: the refusals these targets provoke by the million are
// logged at err and below.
inline void fuzz_quiet_log()
{
    log2_set_level(nullptr, LOG_LV_CRIT);
}

// Splits the input at its first NUL into two texts.
inline void fuzz_split2(const uint8_t *data, size_t size, std::string *a, std::string *b)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t z = all.find('\0');
    *a = all.substr(0, z);
    *b = z == std::string::npos ? std::string() : all.substr(z + 1);
    // texts end at the first NUL anyway
    b->resize(strlen(b->c_str()));
}
