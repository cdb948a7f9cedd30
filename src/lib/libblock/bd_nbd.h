// The "nbd" driver (id 5): an export of any NBD server, named by an
// "nbd://host:port/name" URL, as a fixed-size block device.
#pragma once

#include "libblock/block.h"

bd_driver *bd_nbd_init();
// Flush, the type word and a size change that keeps the size; the
// control slot of the drivers whose state is an NBD client.
int32_t bd_nbd_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len);
