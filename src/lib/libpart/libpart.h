// Partition tables: the volumes of a disk or image (SGI volume header, Amiga
// rigid disk block, Apple partition map, DOS boot records with their
// extended chain, GPT), so that the block layer can open one of them as a
// window ("vol_idx").
#pragma once

#include <cstdint>

#include "libblock/bd_volume.h"

// One volume, in units of the device's sector size.
struct part_entry {
    uint64_t start;
    uint64_t count;
    char name[256]; // the partition's name or type text, "" when the scheme has none
};

enum part_kind : uint32_t {
    PART_KIND_VOLUME = 0, // no table: the whole device
    PART_KIND_MBR = 1,
    PART_KIND_GPT = 2,
    PART_KIND_APPLE = 3,
    PART_KIND_AMIGA = 4,
    PART_KIND_DVH = 5,
};

// The caller's result of libpart_get, released with libpart_free.
struct part_list {
    part_entry **entries;
    uint32_t count;
    uint64_t size; // device bytes
    uint32_t sector_size;
    uint32_t kind;
    const char *kind_name;
    char drv_name[64];
    char dev_info[128];
};

// Lists the volumes of the device at path (opened read-only): 0; -1 when the
// device cannot be opened or described or is smaller than one sector; -2
// when a table could not be read or is damaged. err (LIBPART_ERR_SIZE
// bytes) gets the reason.
int32_t libpart_get(const char *path, part_list *out, char *err);
// Frees every entry and the array; count becomes 0.
void libpart_free(part_list *list);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; "UNKOWN" for others.
const char *libpart_kind_name(uint32_t kind);
// The description of a DOS partition type byte.
const char *dos_sys_ind_name(uint8_t type);

// The byte range of volume vol_idx (1-based) of the device at url; 0, or -1
// with a text in err (LIBPART_ERR_SIZE bytes).
int32_t libpart_get_volume_range(const char *url, int32_t vol_idx, part_range *range, char *err);

// Test seam: a procedure that answers instead of reading the device (NULL:
// the device is read).
using libpart_range_proc = int32_t (*)(const char *url, int32_t vol_idx, part_range *range,
                                       char *err);
void libpart_test_range(libpart_range_proc proc);

// Installs libpart_get_volume_range as the block layer's volume lookup
// (bd_set_volume_range_proc). Runs by itself before main in every program
// that links libpart; calling it again changes nothing.
extern "C" void libpart_hooks_install();

struct bd_dev;
// libpart_get on a device the caller opened (and still owns).
int32_t libpart_get_dev(bd_dev *dev, part_list *out, char *err);
