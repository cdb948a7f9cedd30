// The "yxi" driver (".yxi" projects).
#pragma once

#include "libblock/block.h"

// Sets the driver up (once, from the layer's start-up) and returns it.
bd_driver *bd_yxi_init();
