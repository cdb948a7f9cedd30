// Shared set-up of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libpal/log/log2.h"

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

// A private folder under /tmp for the target's files (name_XXXXXX), removed
// when the target ends; a target makes one, at its start.
inline std::string fuzz_scratch_dir(const char *name)
{
    static std::string dir;
    std::string tpl = std::string("/tmp/") + name + "_XXXXXX";
    if (!mkdtemp(tpl.data())) abort();
    dir = tpl;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

// The input as the whole content of the file.
inline void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) abort();
    if (size && fwrite(data, 1, size, fp) != size) abort();
    fclose(fp);
}
