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

// Whether qd_ioctl2_var serves the sub-command: YXD_IOCTL2_VAR_GET, the path
// queries (YXD_IOCTL2_STATVFS to YXD_IOCTL2_GET_CRC32 but FILE_LDIRENT),
// SEEKDIR, TELLDIR, SMCTL and RUN_SHELL_CMD.
bool qd_ioctl2_is_var(int32_t cmd);
// Runs one: fd the request's handle, text its argument, buf/olen the zeroed
// work buffer. 0 with *alen the answer's length (its NUL counted for
// texts), or -1 with the session's error record filled. A sub-command that
// answers needs room for its whole answer.
int32_t qd_ioctl2_var(qd_ctx *ctx, int32_t cmd, int64_t fd, const char *text, char *buf,
                      int32_t olen, int32_t *alen);

// YXD_IOCTL2_VAR_GET: "name\tvalue": "uid" and a user name, or "gid" and a
// group name -> "%u"; VERR_NOT_FOUND for an unknown one, VERR_NOT_SUPPORTED
// for another variable name.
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
// less the session's mask (less the process's without one). A "." or ".."
// after a missing name is walked as "mkdir -p" walks it only with mkdir_p
// (the requests that make parents by their nature: mkdirs, touch, the
// restore of a directory); every other creation there (a device open that
// creates, a batch record) answers ENOENT, as open(2) would, and makes
// nothing. Nothing is made where a link leads (a dangling one, or one to a
// directory whose names below are missing): EEXIST when the link is one of
// the parents "mkdir -p" walks, else ENOENT (os_pathat::link_miss_after).
// 0, or -1 with errno.
int32_t qd_make_parents(const qd_ctx *ctx, os_pathat *at, bool mkdir_p);
