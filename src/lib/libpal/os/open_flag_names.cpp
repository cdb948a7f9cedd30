// The name table of the open flags.
#include "libpal/os/open_flags.h"

const pl_open_flag_name pl_open_flag_names[PL_OPEN_FLAG_NAME_COUNT] = {
    {PL_OF_RO, "RO"},
    {PL_OF_WO, "WO"},
    {PL_OF_RW, "RW"},
    {PL_OF_CREAT, "CREAT"},
    {PL_OF_APPEND, "APPEND"},
    {PL_OF_TRUNC, "TRUNC"},
    {PL_OF_DIRECT, "DIRECT"},
    {PL_OF_POPEN, "POPEN"},
    {PL_OF_SHREAD, "SHREAD"},
    {PL_OF_SHWRIT, "SHWRIT"},
    {PL_OF_SHDEL, "SHDEL"},
    {PL_OF_SYNC, "SYNC"},
    {PL_OF_SEQUENTIAL, "SEQUENTIAL"},
    {PL_OF_RANDOM_RW, "RANDOM_RW"},
    {PL_OF_FORCE_SYNC, "FORCE_SYNC"},
    {PL_OF_BDEV, "BDEV"},
    {PL_OF_BAK_VSS, "BAK_VSS"},
    {PL_OF_SPARSE_W, "SPARSE_W"},
    {PL_OF_FORCE_OPEN, "FORCE_OPEN"},
    {PL_OF_NAME_ZZ_END, "NAME_ZZ_END"},
    {PL_OF_ARGS, "ARGS"},
    {PL_OF_NAME_NO_FMT, "NAME_NO_FMT"},
};
