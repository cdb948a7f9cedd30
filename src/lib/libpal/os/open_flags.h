// Open flags (pl_open_flags): one 32-bit set carried by every open of a
// file, device or image.
#pragma once

#include <cstdint>

using pl_open_flags = uint32_t;

enum : uint32_t {
    PL_OF_RO = 0x1,
    PL_OF_WO = 0x2,
    PL_OF_RW = 0x4,
    PL_OF_CREAT = 0x8,
    PL_OF_APPEND = 0x10,
    PL_OF_TRUNC = 0x20,
    PL_OF_DIRECT = 0x40,
    PL_OF_POPEN = 0x80,
    PL_OF_SHREAD = 0x100,
    PL_OF_SHWRIT = 0x200,
    PL_OF_SHDEL = 0x400,
    PL_OF_SYNC = 0x800,
    PL_OF_SEQUENTIAL = 0x1000,
    PL_OF_RANDOM_RW = 0x2000,
    PL_OF_FORCE_SYNC = 0x4000,
    PL_OF_BDEV = 0x8000,
    PL_OF_BAK_VSS = 0x10000,
    PL_OF_SPARSE_W = 0x20000,
    PL_OF_FORCE_OPEN = 0x40000,
    PL_OF_NAME_ZZ_END = 0x80000,
    PL_OF_ARGS = 0x100000,
    PL_OF_NAME_NO_FMT = 0x200000,
    PL_OF_EXCL = 0x400000, // exclusive create, used with CREAT; has no name
};
