// The roots that stand for /proc, /sys and /etc in the system-information
// readers (tests point them at fixture trees), and the label program.
#pragma once

#include <cstdint>
#include <string>

enum class os_sysroot { proc, sys, etc };

// The root followed by rest ("/mounts", ...).
std::string os_sysroot_path(os_sysroot root, const char *rest);
std::string os_sysroot_label_prog();
// Changes whenever the roots change: texts worked out from them are
// worked out again.
uint32_t os_sysroot_generation();
