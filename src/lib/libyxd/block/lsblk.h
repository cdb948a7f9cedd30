// Block-device listing: the host's block devices and the virtual devices,
// as numbered key lines a client reads before it picks a disk:
//
//   dev[0].name=[/dev/sda]
//   dev[0].len=[500107862016]
//   dev[0].ssize=[512]
//   dev[0].free_bytes=[12345678]     when mounted
//   dev[0].mnt_type=[ext4]           when mounted
//   dev[0].mnt_dir=[/]               when mounted
//   dev[0].model=[WDC WD5000]        when the device names itself
//
// Names, models, file-system types and mount directories are written with
// backslashes and control characters escaped (\n, \t, \\, \033, ...), so
// every entry stays on its lines whatever bytes a device or mount carries.
#pragma once

#include <cstdint>

// One listed device.
struct lsblk_dev {
    uint64_t len;        // bytes
    uint64_t free_bytes; // free blocks x block size of its mount; -1 when unknown
    uint32_t ssize;      // sector size
    char model[256];
    char mnt_type[64];
    char mnt_dir[4096];
};

// The listing: a new text (os_free), or NULL when nothing was listed
// (errno 0) or the text could not be made.
char *lsblk_list();

// Adds the '|'-separated wildcard patterns to the blacklist (matched
// without letter case; duplicates are kept once). Listed paths that match
// are left out. 0, or -1 without memory.
int32_t lsblk_set_blacklist(const char *text);
void lsblk_free_blacklist();

// Test seam: a root that the fixed /dev candidates are looked up under
// ("<root>/dev/sda" is probed and listed as "/dev/sda"); NULL for "/".
// Virtual devices are opened by their own names.
void lsblk_set_dev_root(const char *root);
