// The request table. A slot without a handler is answered like a code that
// is not in the table until its request lands.
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_exit.h"

srv_cmd srv_cmd_table[SRV_CMD_COUNT + 1] = {
    {"pread", 29, nullptr},   {"read", 12, nullptr},     {"pwrite", 30, nullptr},
    {"write", 13, nullptr},   {"pwritx", 50, nullptr},   {"readdir2", 44, nullptr},
    {"readdir", 42, nullptr}, {"finfo", 19, nullptr},    {"fstat", 21, nullptr},
    {"stat", 6, nullptr},     {"stat2", 7, nullptr},     {"lstat2", 28, nullptr},
    {"ioctl", 20, nullptr},   {"ioctl2", 8, nullptr},    {"open", 10, nullptr},
    {"open2", 25, nullptr},   {"wopen", 24, nullptr},    {"close", 11, nullptr},
    {"opendir", 41, nullptr}, {"opendir2", 45, nullptr}, {"closedir", 43, nullptr},
    {"seek", 15, nullptr},    {"fsync", 14, nullptr},    {"ftruncate", 16, nullptr},
    {"fstat2", 26, nullptr},  {"lsetxattr", 9, nullptr}, {"futime", 22, nullptr},
    {"futime2", 27, nullptr}, {"flock", 23, nullptr},    {"info", 4, nullptr},
    {"statfs", 5, nullptr},   {"lsblk", 3, nullptr},     {"init", 1, nullptr},
    {"init2", 90, nullptr},   {"init3", 91, nullptr},    {"exit", 2, srv_exit},
    {nullptr, -1, nullptr},
};
