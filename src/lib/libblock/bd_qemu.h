// The "qemu" driver (id 13): disk images that only the outside tool
// qemu-nbd reads, served by a private instance of it on a free port of
// 127.0.0.1 and read over NBD.
#pragma once

#include "libblock/block.h"

bd_driver *bd_qemu_init();
// Test seam: the tool to start (NULL: look again for the executable's
// "tool/qemu/qemu-nbd", then qemu-nbd along PATH; "": no tool).
void bd_qemu_test_tool(const char *path);
// The tool the driver starts now ("" when there is none).
const char *bd_qemu_tool();
