// Batch file commands: a worker thread applies one list of names per
// command (read the first bytes of files, make directories, write small
// files, delete, prepare a sync, make hard links) and queues one reply
// piece per name; the session fetches the replies in chunks.
//
// Every path a command touches is its base directory joined with a name of
// the list; the joined path passes the caller's check (read intent for the
// reads, write intent for the rest) before it is touched, a refused name
// answers the check's status in its place, and the command acts through the
// directory the check holds, never by the text. A command without a base of its
// own works in the base of an earlier command of the object; with none,
// every name is refused.
//
// Replies: command 1 one block per line (a 4-byte big-endian header, the
// length in its low 30 bits, bit 31 open failure, bit 30 read failure, then
// the bytes or the 4-byte big-endian status), commands 2, 4, 8, 9 "%d\t",
// command 3 "%d\t%d\n", commands 5 and 7 "F\t" and "%d\t" per entry then
// "$" (or "D\t%d\t$"); each command ends with a "\n" block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/os/os_pathat.h"

struct mfile;

enum : int32_t {
    MFILE_CMD_READ = 1,
    MFILE_CMD_MKDIR = 2,
    MFILE_CMD_WRITE = 3,
    MFILE_CMD_DEL = 4,
    MFILE_CMD_DEL_DIR_FILES = 5,
    MFILE_CMD_DEL_DIR_LIST = 6,
    MFILE_CMD_DEL_DIR_DIRS = 7,
    MFILE_CMD_INIT_SYNC = 8,
    MFILE_CMD_HARDLINK = 9,
};

// Judges a joined path: write intent or read; nofollow judges the entry
// itself rather than what a final link leads to. 0 with the judged path in
// out (os_pathat_resolve's record, through which the command then acts), or
// the refusal's status.
using mfile_check_proc = int32_t (*)(void *user, const char *path, bool write, bool nofollow,
                                     os_pathat *out);
// Judges the mode a line applies (set-id bits): 0 or the refusal's status.
using mfile_mode_proc = int32_t (*)(void *user, uint32_t mode, bool is_dir);

struct mfile_open_param {
    int32_t msg_size;     // the message buffer: the largest read block (1 .. 2^30 - 1)
    int32_t timeout_ms;   // how long a fetch waits for a reply; 0: 3000
    uint32_t remove_flag; // passed to the removals
    uint32_t uid, gid;    // owner of "C" directories; -1: leave it
    uint32_t fmode, dmode;
    errp *e;
    // The caller's path step: every path goes through it (never NULL; the
    // batch keeps no resolution of its own).
    mfile_check_proc check;
    mfile_mode_proc mode_check;
    void *user;
};

// NULL with e filled (-2 for a bad size or no check, -8 for memory).
mfile *libmfile_open(const mfile_open_param *p);
// Posts a command. base: the decoded, already judged base directory (NULL
// or "": keep the earlier one); base_write: it was judged for writing and
// "mkdir -p" would make it (only such a base, and the missing parents of
// directories below it, are created); umask: bits taken from the modes
// of the entries the command makes (0: the lines' modes as given);
// link_dir: command 9's directory of the new links (judged, absolute). 0,
// or negative.
int32_t libmfile_call_cmd(mfile *m, int32_t cmd, const char *base, bool base_write,
                          uint32_t umask, const char *link_dir, const char *list);
// Copies the next whole reply blocks into buf: the bytes (a command's last
// piece ends with a NUL in place of its "\n"), 0 when nothing came within
// the timeout, or -2 when the next block needs a buffer of *need bytes (it
// stays queued).
int32_t libmfile_get_list_ret(mfile *m, char *buf, uint32_t size, uint32_t *need);
// Stops the worker (a running command ends at its next name), then frees
// all. 0.
int32_t libmfile_close(mfile *m);
