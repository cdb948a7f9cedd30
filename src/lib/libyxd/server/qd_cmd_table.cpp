// The request table, whole: every request code the server serves with its
// handler, all of them in this library. Nothing fills a row later; only
// tests swap a handler for a stub (srv_cmd_set_handler).
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_exit.h"
#include "libyxd/server/qd_fhandle.h"
#include "libyxd/server/qd_info.h"
#include "libyxd/server/qd_init.h"
#include "libyxd/server/qd_ioctl.h"
#include "libyxd/server/qd_ioctl2.h"
#include "libyxd/server/qd_open.h"
#include "libyxd/server/qd_opendir.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_stat.h"

srv_cmd srv_cmd_table[SRV_CMD_COUNT + 1] = {
    {"pread", YXD_REQ_PREAD, srv_pread},
    {"read", YXD_REQ_READ, srv_read},
    {"pwrite", YXD_REQ_PWRITE, srv_pwrite},
    {"write", YXD_REQ_WRITE, srv_write},
    {"pwritx", YXD_REQ_PWRITX, srv_pwritex},
    {"readdir2", YXD_REQ_READDIR2, srv_readdir2},
    {"readdir", YXD_REQ_READDIR, srv_readdir},
    {"finfo", YXD_REQ_FINFO, srv_finfo},
    {"fstat", YXD_REQ_FSTAT, srv_fstat_cmd},
    {"stat", YXD_REQ_STAT, srv_stat},
    {"stat2", YXD_REQ_STAT2, srv_stat2},
    {"lstat2", YXD_REQ_LSTAT2, srv_lstat2},
    {"ioctl", YXD_REQ_IOCTL, srv_ioctl},
    {"ioctl2", YXD_REQ_IOCTL2, srv_ioctl2},
    {"open", YXD_REQ_OPEN, srv_open},
    {"open2", YXD_REQ_OPEN2, srv_open2},
    {"wopen", YXD_REQ_WOPEN, srv_wopen},
    {"close", YXD_REQ_CLOSE, srv_close},
    {"opendir", YXD_REQ_OPENDIR, srv_opendir},
    {"opendir2", YXD_REQ_OPENDIR2, srv_opendir2},
    {"closedir", YXD_REQ_CLOSEDIR, srv_closedir},
    {"seek", YXD_REQ_SEEK, srv_seek},
    {"fsync", YXD_REQ_FSYNC, srv_fsync},
    {"ftruncate", YXD_REQ_FTRUNCATE, srv_ftruncate},
    {"fstat2", YXD_REQ_FSTAT2, srv_fstat2},
    {"lsetxattr", YXD_REQ_LSETXATTR, srv_lsetxattr},
    {"futime", YXD_REQ_FUTIME, srv_futime},
    {"futime2", YXD_REQ_FUTIME2, srv_futime2},
    {"flock", YXD_REQ_FLOCK, srv_flock},
    {"info", YXD_REQ_INFO, srv_info},
    {"statfs", YXD_REQ_STATFS, srv_statfs},
    {"lsblk", YXD_REQ_LSBLK, srv_lsblk},
    {"init", YXD_REQ_INIT, srv_init},
    {"init2", YXD_REQ_INIT2, srv_init2},
    {"init3", YXD_REQ_INIT3, srv_init3},
    {"exit", YXD_REQ_EXIT, srv_exit},
    {nullptr, -1, nullptr},
};
