// The unit table of size texts. Matching ignores case and takes the first
// row that fits, so "KB" means 1000 like "kB" and "B" 512 like "b".
#include "libpal/string/str_size.h"

const str_size_unit str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", UINT64_C(1) << 20},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", UINT64_C(1) << 30},
    {"TB", UINT64_C(1000000000000)},
    {"T", UINT64_C(1) << 40},
    {"PB", UINT64_C(1000000000000000)},
    {"P", UINT64_C(1) << 50},
    {"", 0},
};
