// Virtual test devices: names that, opened through the platform file layer,
// are served by a built-in kind instead of a real file. "zero" reads zeros
// and takes writes, "random" reads pseudo-random bytes, "bad_zero" reads
// zeros but fails reads that touch its bad sector ranges with EIO, and
// "file" serves a real file whose sequential reads wait 0, 1, ..., max, 0,
// ... seconds. They are described in a JSON file:
//
//   {"ver": "1", "dev": [
//     {"name": "/dev/vdev/zero0", "type": "zero", "size": "1G"},
//     {"name": "/dev/vdev/bad0", "type": "bad_zero", "size": "64M",
//      "sector_bytes": "4096", "bad_sector_ranges": ["100-8", "0x400-1"]},
//     {"name": "/srv/img/slow.img", "type": "file",
//      "args": "read_random_delay_max_second=2", "info": "slow disk"}]}
//
// Every device has a size and a position per handle: reads stop at the
// size, a write at the end fails with ENOSPC, seek answers the new position.
// That is why the kinds "zero" and "random" are not the platform's
// pseudo-devices of the same names (libpal/os/os_file_builtin.h), which are
// endless, hold no position and stand for the system's /dev entries.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

struct lbuf;

// A bad range of a "bad_zero" device, in sectors.
struct vdev_bad_range {
    uint64_t first;
    uint32_t count;
};

struct vdev_info {
    uint32_t sector_bytes;    // 512 unless the description says otherwise
    uint64_t size;            // bytes
    const os_file_ops *ops;   // the kind
    char info[128];           // reported as the device's model
    lbuf *bad_ranges;         // "bad_zero": vdev_bad_range items in file order
    int32_t *delay_max;       // "file": read_random_delay_max_second, or NULL
    int32_t refs;             // the table's and the open handles' (pl_atomic_add)
    char *name;               // the normalised name
};

// Loads the description file (when path is given) into a new device table
// and registers the name resolver with the platform file layer. 0.
int32_t vdev_init(const char *path);
// Loads one description into the table. 0; -1 when the file cannot be read
// ("open [%s] error\n") or is not JSON. A bad entry stops loading with a
// log line; the entries before it stay.
int32_t vdev_init_form_file(const char *path);
// Frees the table; the resolver stays and finds nothing. Handles still open
// keep their device until they are closed. 0.
int32_t vdev_exit();

// The device of the name (normalised first), or NULL. The record stays
// valid until vdev_exit.
vdev_info *vdev_find(const char *name);
// The operation table that serves the name, or NULL.
const os_file_ops *vdev_lookup_ops(const char *name);
// The i-th device name in table order (sorted), NULL past the end; valid
// until vdev_exit.
const char *vdev_name_at(uint32_t i);

// The kinds' operation tables.
extern const os_file_ops vdev_zero_ops;
extern const os_file_ops vdev_random_ops;
extern const os_file_ops vdev_bad_zero_ops;
extern const os_file_ops vdev_file_ops;

