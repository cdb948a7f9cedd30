// Facts about the processor.
#pragma once

#include <cstdint>

// Number of processors online (else configured, else 1); found once.
int32_t os_cpu_count();
