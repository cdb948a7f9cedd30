// Open flags (pl_open_flags): one 32-bit set carried by every open of a
// file, device or image, with the two foreign vocabularies callers also
// speak (Windows-style access and disposition values, and the portable
// POSIX-style os_oflags) and the mappers between them.
#pragma once

#include <cstddef>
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

// The named bits in bit order: exactly PL_OPEN_FLAG_NAME_COUNT rows, no end
// row. The exclusive-create bit has no row.
struct pl_open_flag_name {
    uint32_t bit;
    const char *name;
};
constexpr size_t PL_OPEN_FLAG_NAME_COUNT = 22;
extern const pl_open_flag_name pl_open_flag_names[PL_OPEN_FLAG_NAME_COUNT];

// The portable POSIX-style set (os_oflags). The low two bits are the access
// mode: 0 read-only, 1 write-only, 2 read-write.
enum : uint32_t {
    OS_O_RDONLY = 0x0,
    OS_O_WRONLY = 0x1,
    OS_O_RDWR = 0x2,
    OS_O_ACCMODE = 0x3,
    OS_O_CREAT = 0x4,
    OS_O_APPEND = 0x8,
    OS_O_TRUNC = 0x10,
    OS_O_DIRECT = 0x20,
    OS_O_EXCL = 0x40,
    OS_O_NOFOLLOW = 0x80,
    OS_O_NONBLOCK = 0x100,
    OS_O_SYNC = 0x200,
    OS_O_DIRECTORY = 0x800,
    OS_O_CLOEXEC = 0x1000,
    OS_O_LARGEFILE = 0x80000,
};

// Windows-style access bits, dispositions and the delete-on-close option.
enum : uint32_t {
    OS_GENERIC_READ = 0x80000000u,
    OS_GENERIC_WRITE = 0x40000000u,
    OS_GENERIC_EXECUTE = 0x20000000u,
    OS_GENERIC_ALL = 0x10000000u,
    OS_WRITE_OWNER = 0x80000u,
    OS_WRITE_DAC = 0x40000u,
    OS_DELETE = 0x10000u,

    OS_CREATE_NEW = 1,
    OS_CREATE_ALWAYS = 2,
    OS_OPEN_EXISTING = 3,
    OS_OPEN_ALWAYS = 4,
    OS_TRUNCATE_EXISTING = 5,

    OS_FILE_FLAG_DELETE_ON_CLOSE = 0x4000000u,
};

// True unless the low six bits are exactly RO; a set with none of them
// counts as writing.
bool os_pflags_is_write(uint32_t flags);
bool os_wflags_is_write(uint32_t access, uint32_t disposition, uint32_t options);
uint32_t os_wflags_to_pflags(uint32_t access, uint32_t disposition);
uint32_t os_oflags_to_pflags(uint32_t oflags);
int32_t os_oflags_to_osflags(uint32_t oflags);
uint32_t os_osflags_to_oflags(int32_t osflags);
// Parses tokens such as "readonly,sparse" or "RW-Direct"; the text is cut in
// place. Unknown tokens are logged and skipped.
uint32_t os_sflag2pf(char *text);
// Names of the set bits joined by "|", in table order; returns buf.
char *os_pflags_str(uint32_t flags, char *buf, size_t size);
