// Answering ioctl2 sub-commands: variables, path queries (volume figures,
// link targets, extended attributes, directory moves and resolution, the
// CRC-32 of a file), the session's creation mask, directory positions, the
// S.M.A.R.T. tool and command-shell lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpal/os/os_pathat.h"

struct qd_ctx;

enum : int32_t {
    YXD_IOCTL2_STATVFS = 10001,     // path -> eleven "%llu" in statvfs order
    YXD_IOCTL2_READLINK = 10002,    // path -> the link target
    YXD_IOCTL2_LLSXATTR = 10003,    // path -> the names, each with its NUL
    YXD_IOCTL2_LGETXATTR = 10004,   // path, tab, name -> the value
    YXD_IOCTL2_LRMXATTR = 10005,    // path, tab, name
    YXD_IOCTL2_CDIR_MT = 10007,     // base, tab, path -> the directory, with "/"
    YXD_IOCTL2_REALPATH_MT = 10008, // base, tab, path -> the resolved path
    YXD_IOCTL2_UMASK = 10009,       // new mask (hex) -> the previous one "%x"
    YXD_IOCTL2_GET_CRC32 = 10010,   // path -> "%x"
    YXD_IOCTL2_SEEKDIR = 10050,     // position (decimal), directory handle "fd"
    YXD_IOCTL2_TELLDIR = 10051,     // -> "%llu", directory handle "fd"
    YXD_IOCTL2_SMCTL = 10100,       // tool arguments -> the tool's output
    YXD_IOCTL2_RUN_SHELL_CMD = 10101, // a command line -> its output
};

// Whether qd_ioctl2_var serves the sub-command (VAR_GET and the above).
bool qd_ioctl2_is_var(int32_t cmd);
// Runs one: fd the request's handle, text its argument, buf/olen the zeroed
// work buffer. 0 with *alen the answer's length (its NUL counted for
// texts), or -1 with the session's error record filled. A sub-command that
// answers needs room for its whole answer.
int32_t qd_ioctl2_var(qd_ctx *ctx, int32_t cmd, int64_t fd, const char *text, char *buf,
                      int32_t olen, int32_t *alen);

// 12: "name\tvalue": "uid" and a user name, or "gid" and a group name ->
// "%u"; -78 for an unknown one, -37 for another variable name.
int32_t srv_var_get(qd_ctx *ctx, const char *text, char *buf, int32_t olen, int32_t *alen);

// The creation mask of the session's new files and directories: the
// process's until 10009 changes it for this session alone.
uint32_t qd_ctx_umask(const qd_ctx *ctx);

// Marks a session's own mask in qd_ctx::umask (its low 9 bits).
constexpr uint32_t QD_UMASK_SET = 0x80000000u;

// A session that set its own mask gives what it creates the creation mode
// less that mask (without one, the process's mask applied at creation).
// Before a creation at a judged path: whether its entry is new (false when
// the session has no mask of its own).
bool qd_umask_entry_new(const qd_ctx *ctx, const os_pathat &at);
// After a creation that succeeded: a new entry gets mode less the session's
// mask; its set-id bits stay as the creation made them; a link is left.
void qd_umask_entry_apply(const qd_ctx *ctx, const os_pathat &at, bool was_new, uint32_t mode);
// Makes the missing directories of a judged path, each through the one
// before and none through a link (os_pathat_make_parents), with mode 0755
// less the session's mask (less the process's without one). 0, or -1 with
// errno.
int32_t qd_make_parents(const qd_ctx *ctx, os_pathat *at);
