// Program search and facts about the processor.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of processors online (else configured, else 1); found once.
int32_t os_cpu_count();

// Finds a program: a name with a '/' is made canonical (copied as it is
// when that fails); a bare name is looked up along PATH (an empty entry is
// the current directory) for an executable regular file, which is made
// canonical. 0 with the path in (out, size); -1 with the name copied when
// nothing is found.
int32_t os_find_exe(const char *name, char *out, size_t size);
