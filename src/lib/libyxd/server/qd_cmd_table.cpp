// The request table. A slot without a handler is answered like a code that
// is not in the table until its request lands; the login, data and ioctl
// handlers are installed by libyxd_init.
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_exit.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_opendir.h"
#include "libyxd/server/qd_stat.h"

srv_cmd srv_cmd_table[SRV_CMD_COUNT + 1] = {
    {"pread", 29, nullptr},
    {"read", 12, nullptr},
    {"pwrite", 30, nullptr},
    {"write", 13, nullptr},
    {"pwritx", 50, srv_pwritex},
    {"readdir2", 44, srv_readdir2},
    {"readdir", 42, srv_readdir},
    {"finfo", 19, srv_finfo},
    {"fstat", 21, srv_fstat_cmd},
    {"stat", 6, srv_stat},
    {"stat2", 7, srv_stat2},
    {"lstat2", 28, srv_lstat2},
    {"ioctl", 20, nullptr},
    {"ioctl2", 8, nullptr},
    {"open", 10, nullptr},
    {"open2", 25, srv_open2},
    {"wopen", 24, srv_wopen},
    {"close", 11, nullptr},
    {"opendir", 41, srv_opendir},
    {"opendir2", 45, srv_opendir2},
    {"closedir", 43, srv_closedir},
    {"seek", 15, srv_seek},
    {"fsync", 14, srv_fsync},
    {"ftruncate", 16, srv_ftruncate},
    {"fstat2", 26, srv_fstat2},
    {"lsetxattr", 9, srv_lsetxattr},
    {"futime", 22, srv_futime},
    {"futime2", 27, srv_futime2},
    {"flock", 23, srv_flock},
    {"info", 4, srv_info},
    {"statfs", 5, srv_statfs},
    {"lsblk", 3, srv_lsblk},
    {"init", 1, nullptr},
    {"init2", 90, nullptr},
    {"init3", 91, nullptr},
    {"exit", 2, srv_exit},
    {nullptr, -1, nullptr},
};
