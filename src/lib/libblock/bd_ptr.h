// Release by scope for block devices (see libpal/memory/unique.h).
#pragma once

#include "libblock/block.h"
#include "libpal/memory/unique.h"

using bd_ptr = std::unique_ptr<bd_dev, pl_closer<bd_close>>;
