// The "vdi" driver (id 9): VDI images (libvdi), read only. Local paths
// ending ".vdi" (without case) opened with BDEV.
#pragma once

#include "libblock/block.h"

bd_driver *bd_vdi_init();
