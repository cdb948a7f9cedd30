// The "vmdk2" driver: stream-optimised VMDK images written front to back.
#pragma once

#include "libblock/block.h"

// Sets the driver up (once, from the layer's start-up) and returns it.
bd_driver *bd_vmdk2_init();
