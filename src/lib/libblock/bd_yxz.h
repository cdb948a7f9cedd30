// The "yxz" driver (id 7): compressed block images (libyxz) behind
// bd_driver. Local paths ending ".yxz" (without case) opened with BDEV.
#pragma once

#include "libblock/block.h"

bd_driver *bd_yxz_init();

// The 16-byte record of codes 14 and 15.
struct bd_yxz_zinfo {
    uint32_t is_new;
    uint32_t pack_type;
    uint32_t sector_size;
    uint32_t block_len;
};
