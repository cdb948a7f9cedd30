// Device, file-system and system information.
#pragma once

#include <cstddef>
#include <cstdint>

// The volume of a path, as the server's statfs request reports it.
struct os_vol_info {
    uint32_t flags;       // always 0
    uint32_t name_len;    // longest file name; 255 when the file system reports 0
    uint64_t avail_bytes; // blocks available to unprivileged users x block size
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_name[16];   // os_fs_type of the type number
    char vol_name[256]; // volume label; empty when none is known
};

// The statvfs figures, each widened to 64 bits, in statvfs order.
enum : int32_t {
    OS_VFS_BSIZE,
    OS_VFS_FRSIZE,
    OS_VFS_BLOCKS,
    OS_VFS_BFREE,
    OS_VFS_BAVAIL,
    OS_VFS_FILES,
    OS_VFS_FFREE,
    OS_VFS_FAVAIL,
    OS_VFS_FSID,
    OS_VFS_FLAG,
    OS_VFS_NAMEMAX,
    OS_VFS_COUNT
};

// Throttle state of one worker (zero-initialised by its owner).
struct os_mem_guard {
    int32_t threshold_pct; // 80 when below 1
    int32_t check_ms;      // 500 when below 1
    int32_t log_ms;        // 15000 when below 1
    uint64_t last_log_ms;
    uint64_t last_check_ms;
};

// ---- memory ----

// Physical memory in bytes; 0 when the system does not tell.
uint64_t os_mem_total();
// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t os_mem_available();
// Memory in use in percent (0 when the total is unknown).
int32_t os_mem_usage();
// "%s PS=%u": the physical memory as a size text and the page size.
const char *os_mem_text();
// When at least the check interval has passed since the last check and the
// memory in use is at or above the threshold, sleeps
// min(2 x ((usage - threshold)^2 + 100), 2000) ms; logs (dbg)
// "mem_usage=%d%% sleep %d ms ..." at most once per log interval.
void os_mem_check_usage_sleep(os_mem_guard *g);

// ---- devices and volumes ----

// The model text of the device behind fd in out (empty on entry): for
// "/dev/mem", "/dev/pmem" and "/dev/ram" "PhysicalMemory"; otherwise the
// best description found, empty when none. 0.
int32_t os_dev_get_model(int32_t fd, char *out, uint32_t size, const char *path);
// The model search: ATA identity ("%s|%s" model and serial, or the model),
// SCSI inquiry ("%s-%s" vendor and product), the sysfs model, the mtd name,
// the mtdparts name of /proc/cmdline. out must be empty on entry. 0.
int32_t os_dev_get_model_imp(int32_t fd, char *out, uint32_t size, const char *path);
// Field "mnt_dir" (mount directory) or "mnt_type" (file-system type) of the
// first entry of the mount table ("/etc/mtab", else "/proc/mounts") for the
// device. 0; -1 with out "" when there is none, for another field, or
// without a mount table ("setmntent failed\n").
int32_t os_dev_get_mount(const char *dev, const char *field, char *out, uint32_t size);
// The path cut back, component by component, to its deepest part that
// exists ("/" when none). 0, or -1 with ENAMETOOLONG for a path of
// PATH_MAX bytes or more, or a result that does not fit out.
int32_t os_path_existing_parent(const char *path, char *out, size_t size);
// The mount directory that holds the path (the first entry of the mount
// table on the same device as its deepest existing part). 0; -1 when none
// matches (out then holds that existing part), it cannot be examined, or
// os_path_existing_parent refuses it.
int32_t os_path_mount_point(const char *path, char *out, size_t size);
// The volume figures of the path's mount point, and its label when the
// mount point's device is a "/dev/" device that the label program (blkid,
// with a time limit) names. 0, or -1 when statfs fails.
int32_t get_popen_val(const char *path, os_vol_info *info);
// statvfs into out[OS_VFS_COUNT]: 0, or statvfs's negative result.
int32_t os_statvfs(const char *path, uint64_t *out);
// Name of a file-system type number; "UNKOWN" (logged at verb level) for one
// not in the table.
const char *os_fs_type(uint32_t type);

// ---- the system ----

// "%s %s %s %s %s %s": system name, node name, release, version, machine
// and an empty field (the text ends with a blank). 0, or -1.
int32_t os_get_info(char *out, uint32_t size);
// os_get_info, trimmed, worked out once.
const char *os_get_info_str();
// DISTRIB_DESCRIPTION of /etc/lsb-release, else /etc/redhat-release,
// else "unkown linux"; worked out once.
const char *os_get_distrib();
// The machine name of uname ("x86" for "i?86"); "unkown" when uname fails.
const char *os_get_arch();

// ---- test seams ----

// Roots standing for "/proc", "/sys" and "/etc" (NULL: the real one), and
// the label program (NULL: "blkid"). Changing them forgets the kept texts.
void os_sysinfo_set_roots(const char *proc, const char *sys, const char *etc);
void os_sysinfo_set_label_prog(const char *prog);
