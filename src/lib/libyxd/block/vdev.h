// Virtual test devices described in a JSON file.
#pragma once

#include <cstdint>

// Starts the virtual devices of the file. Not available yet: -1 with
// errno set from -37 (not supported).
int32_t vdev_init(const char *path);
int32_t vdev_exit();
