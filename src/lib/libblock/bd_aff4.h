// The "aff4" driver (id 12): AFF4 images read through an outside library
// loaded at the first open ("libaff4.dll" or "libaff4.so", looked for in the
// executable's directory, then through the loader's search).
//
// The library's entry points, with C linkage:
//   const char *AFF4_version(void);
//   int AFF4_init(void);                      called once, result unused
//   int AFF4_open(const char *path);          a handle >= 0, or -1 with errno
//   int AFF4_close(int handle);
//   uint64_t AFF4_object_size(int handle);
//   int64_t AFF4_read(int handle, uint64_t offset, void *buf, size_t len);
//                                             bytes read, or -1 with errno
#pragma once

#include "libblock/block.h"

bd_driver *bd_aff4_init();
// Unloads the library when no AFF4 device is open.
void bd_aff4_exit();
// Test seam: load this library instead of searching (NULL: search again),
// and forget a start that failed or succeeded. Only while no AFF4 device is
// open; a library still in use stays loaded.
void bd_aff4_test_lib(const char *path);
