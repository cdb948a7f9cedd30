// yxi volumes: block devices assembled from a description (a ".yxi" project
// file) rather than one file. A volume is a driver table and the handle its
// open returned; the block layer's "yxi" driver drives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

// Checks a path a remote user named (see the block layer's bd_open_args):
// 0 to allow, or a negative status with the cause in e; open_as (may be
// NULL) as in the block layer's check.
using yxi_path_check_fn = int32_t (*)(void *ctx, const char *path, uint32_t flags, char *open_as,
                                      size_t size, errp *e);

struct yxi_vol_ops {
    const char *name;
    void (*close)(void *h);
    // The description into text (size bytes); 0 or -1. May be NULL.
    int32_t (*info)(void *h, char *text, size_t size);
    uint64_t (*size)(void *h);
    uint32_t (*sector_size)(void *h);
    int64_t (*pread)(void *h, void *buf, size_t len, uint64_t off);
    int64_t (*pwrite)(void *h, const void *buf, size_t len, uint64_t off);
    int32_t (*sync)(void *h);
};

struct yxi_vol {
    const yxi_vol_ops *ops;
    void *h;
};

const yxi_vol_ops *yxi_raid_ops();

// Opens the volume a project describes, or a write cache in front of a name
// whose query holds "wcache". name is the text given to the block layer;
// check (NULL: none) judges every path the project or the name names, and
// account (with check) is the remote user whose write caches these are.
yxi_vol *yxi_open(const char *url, uint32_t flags, void *mode, errp *e, const char *name,
                  yxi_path_check_fn check = nullptr, void *check_ctx = nullptr,
                  const char *account = nullptr);
int32_t yxi_close(yxi_vol *vol);
int32_t yxi_info(yxi_vol *vol, char *text, size_t size);
uint64_t yxi_size(yxi_vol *vol);
uint32_t yxi_sector_size(yxi_vol *vol);
int64_t yxi_pread(yxi_vol *vol, void *buf, size_t len, uint64_t off);
int64_t yxi_pwrite(yxi_vol *vol, const void *buf, size_t len, uint64_t off);
int32_t yxi_sync(yxi_vol *vol);
// [base] type of a project into buf: 0, or -1 when it cannot be read.
int32_t yxi_project_type(const char *project, char *buf, size_t size);
