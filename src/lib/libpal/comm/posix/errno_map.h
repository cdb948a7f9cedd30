// Mapping between POSIX errno values and the portable status codes.
#pragma once

#include <cstdint>

// Status code for a POSIX errno; VERR_GENERAL_FAILURE (with a warning) for one
// not in the table.
int32_t os_verr_get(int32_t eno);
// POSIX errno for a status code; EPERM for one not in the table.
int32_t verr_2_posix(int32_t code);
