// Release by scope for VDI images (see libpal/memory/unique.h).
#pragma once

#include "libpal/memory/unique.h"
#include "libvdi/image/vdi.h"

using vdi_ptr = std::unique_ptr<vdi_file, pl_closer<vdi_close>>;
